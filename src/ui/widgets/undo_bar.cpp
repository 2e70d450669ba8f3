/*
 * Keeps a single pending undo callback behind a bar that floats over its parent window. An offer
 * finds or creates the bar, stores the callback, positions and shows the bar and starts the timer.
 * The Undo button and the shortcut lead to undo(), the close button and the timer to dismiss();
 * either way the callback is cleared, the timer stopped and the bar hidden, not deleted. The bar
 * is a child of the window, so it is found again by object name and goes away with its parent.
 */
#include "ui/widgets/undo_bar.h"

#include <algorithm>

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QTimer>

#include "ui/widgets/guarded_call.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {
constexpr int kMargin = 24;
constexpr int kMaxWidth = 560;
const QString kObjectName = QStringLiteral("undo_bar");
}  // namespace

UndoBar* UndoBar::of(QWidget* main_window) {
    if (main_window == nullptr) {
        return nullptr;
    }
    return main_window->findChild<UndoBar*>(kObjectName, Qt::FindDirectChildrenOnly);
}

UndoBar* UndoBar::offer(QWidget* main_window, const QString& text, std::function<void()> undo) {
    if (main_window == nullptr) {
        return nullptr;
    }
    UndoBar* bar = of(main_window);
    if (bar == nullptr) {
        bar = new UndoBar(main_window);
    }
    // Replacing the callback drops an earlier offer without running it.
    bar->undo_ = std::move(undo);
    bar->text_->setText(text);
    bar->setAccessibleName(text);
    // Resizes are ignored while the bar is hidden, so its geometry may be stale and is worked out
    // again before each showing.
    bar->place();
    bar->show();
    bar->raise();
    // Starting a running timer restarts it, so a replacing offer gets the full interval.
    bar->timer_->start();
    // Screen readers hear the offer without the focus leaving what the user was doing.
    QAccessibleEvent alert(bar, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    return bar;
}

UndoBar::UndoBar(QWidget* main_window) : QFrame(main_window) {
    setObjectName(kObjectName);
    setAccessibleDescription(QStringLiteral("Press Undo or Ctrl+Z to bring it back."));
    // The selector repeats the object name set above; the two must stay equal or the bar loses its
    // background and border.
    setStyleSheet(QStringLiteral("QFrame#undo_bar { background: %1; border: 1px solid %2; }")
                      .arg(color("panel2").name(), color("border").name()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 8, 8);
    row->setSpacing(10);
    text_ = label(this, {}, {{QStringLiteral("font"), ui_font(10)}});
    text_->setObjectName(QStringLiteral("undo_bar_text"));
    text_->setWordWrap(true);
    row->addWidget(text_, 1);
    undo_button_ = button(this, QStringLiteral("Undo"), [this] { undo(); }, true,
                          {{QStringLiteral("padx"), 14}, {QStringLiteral("pady"), 5}});
    undo_button_->setObjectName(QStringLiteral("undo_bar_button"));
    row->addWidget(undo_button_, 0, Qt::AlignVCenter);
    RoundedButton* close = button(this, QStringLiteral("\u2715"), [this] { dismiss(); }, false,
                                  {{QStringLiteral("bg"), color("panel2")},
                                   {QStringLiteral("fg"), color("muted")},
                                   {QStringLiteral("font"), symbol_font(9)},
                                   {QStringLiteral("padx"), 8},
                                   {QStringLiteral("pady"), 5}});
    close->setObjectName(QStringLiteral("undo_bar_close_button"));
    close->setAccessibleName(QStringLiteral("Dismiss"));
    row->addWidget(close, 0, Qt::AlignVCenter);

    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("undo_bar_timer"));
    timer_->setSingleShot(true);
    timer_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(SHOWN_FOR));
    connect(timer_, &QTimer::timeout, this, &UndoBar::dismiss);

    // A text field's own Ctrl+Z wins while it has the focus (it claims the key first).
    auto* shortcut = new QShortcut(QKeySequence::Undo, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &UndoBar::undo);

    main_window->installEventFilter(this);
    hide();
}

QString UndoBar::text() const {
    return text_->text();
}

void UndoBar::undo() {
    // The callback is taken out first because dismiss() clears undo_. Running it last means that
    // an offer made from inside it is not hidden again, and a second trigger finds nothing to run.
    auto run = std::move(undo_);
    undo_ = nullptr;
    dismiss();
    if (run) {
        // Ctrl+Z reaches here without a button's guard; a failed restore shows a message.
        run_guarded(run);
    }
}

void UndoBar::dismiss() {
    undo_ = nullptr;
    timer_->stop();
    hide();
}

bool UndoBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize && isVisible()) {
        place();
    }
    return QFrame::eventFilter(watched, event);
}

// Centres the bar above the window's bottom edge. A window 1000 wide leaves 952 after the margins,
// capped to 560, so x is 220; one 220 wide leaves 172, raised to 200, so x is 10. The height
// follows the width because the text wraps.
void UndoBar::place() {
    const QWidget* window = parentWidget();
    const int width = std::max(200, std::min(kMaxWidth, window->width() - 2 * kMargin));
    const int height = std::max(sizeHint().height(), heightForWidth(width));
    setGeometry((window->width() - width) / 2, window->height() - kMargin - height, width, height);
}

}  // namespace quellor::ui
