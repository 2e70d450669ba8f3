#include "ui/shell/history_input.h"

#include <QApplication>
#include <QKeySequence>
#include <QMouseEvent>
#include <QShortcut>
#include <QWidget>

#include "ui/widgets/guarded_call.h"

namespace quellor::ui {

HistoryInput::HistoryInput(QWidget* window, QObject* owner, std::function<void()> back,
                           std::function<void()> forward)
    : QObject(owner), window_(window), back_(std::move(back)), forward_(std::move(forward)) {
    // Fixed keys rather than QKeySequence::Back, which on some systems is also Backspace.
    auto* back_key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Left), window);
    back_key->setObjectName(QStringLiteral("history_back_shortcut"));
    connect(back_key, &QShortcut::activated, this, [this] { run_guarded(back_); });
    auto* forward_key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Right), window);
    forward_key->setObjectName(QStringLiteral("history_forward_shortcut"));
    connect(forward_key, &QShortcut::activated, this, [this] { run_guarded(forward_); });
    // Mouse presses go to the widget under the pointer, which may keep them; watching the
    // application sees them first, wherever they land in this window.
    qApp->installEventFilter(this);
}

bool HistoryInput::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease) {
        return false;
    }
    const auto button = static_cast<QMouseEvent*>(event)->button();
    if (button != Qt::BackButton && button != Qt::ForwardButton) {
        return false;
    }
    auto* target = qobject_cast<QWidget*>(watched);
    if (target == nullptr || target->window() != window_) {
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress) {
        run_guarded(button == Qt::BackButton ? back_ : forward_);
    }
    return true;
}

}  // namespace quellor::ui
