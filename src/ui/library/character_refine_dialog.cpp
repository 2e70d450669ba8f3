/*
 * Fills a caller's dialog with a form for one change request to an existing character, written in
 * plain language. Cancel closes the window; the button and Ctrl+Enter lead to apply_changes, which
 * trims the text, refuses an empty one and passes the rest to CharacterAuthoring with the
 * character's id. The callback it hands over deals with failure alone: it shows the message and
 * enables the button again.
 */
#include "ui/library/character_refine_dialog.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

#include "authoring/character_refiner.h"
#include "config/text.h"
#include "ui/library/character_authoring.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

// `name` is used just for the title and heading, so "Mira" gives "Refine Mira"; the request itself
// goes by character_id. The dialog becomes this object's parent and deletes it along with itself.
CharacterRefiner::CharacterRefiner(QDialog* window, CharacterAuthoring& authoring,
                                   const QString& character_id, const QString& name)
    : QObject(window), window_(window), authoring_(authoring), character_id_(character_id) {
    const QString title = QStringLiteral("Refine %1").arg(name);
    window_->setWindowTitle(title);
    window_->resize(650, 420);

    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(8);
    layout->addWidget(label(window_, title, {{QStringLiteral("font"), ui_font(19, true)}}));
    QLabel* intro =
        label(window_,
              QStringLiteral("Tell Quellor what should change. You never need to edit "
                             "the hidden character definition yourself."),
              {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 600}});
    layout->addWidget(intro);

    instruction_ = new QPlainTextEdit(window_);
    instruction_->setObjectName(QStringLiteral("refine_instruction"));
    instruction_->setAccessibleName(QStringLiteral("What should change"));
    instruction_->setFont(ui_font(10));
    instruction_->setTabChangesFocus(true);
    instruction_->setFrameShape(QFrame::NoFrame);
    instruction_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; padding: 8px 10px; }"
                       "QPlainTextEdit:focus { border: 1px solid %3; }")
            .arg(color("input").name(), color("text").name(), color("accent").name()));
    // A minimum of ten text lines plus 20 pixels, measured with the font set above: a line spacing
    // of 15 gives 170. The stretch factor below lets the area take the extra height of a larger
    // window.
    instruction_->setMinimumHeight(instruction_->fontMetrics().lineSpacing() * 10 + 20);
    layout->addWidget(instruction_, 1);

    status_ = label(window_, QString(),
                    {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 600}});
    status_->setObjectName(QStringLiteral("refine_status"));
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    RoundedButton* cancel =
        button(window_, QStringLiteral("Cancel"), [this] { window_->close(); }, false,
               {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    cancel->setObjectName(QStringLiteral("refine_cancel"));
    actions->addWidget(cancel);
    apply_button_ = button(window_, QStringLiteral("Apply Changes"), [this] { apply_changes(); },
                           false, {{QStringLiteral("takefocus"), true}});
    apply_button_->setObjectName(QStringLiteral("refine_apply"));
    actions->addWidget(apply_button_);
    layout->addLayout(actions);

    // Enter alone starts a new line in the text area, so applying from the keyboard takes Ctrl as
    // well.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), window_);
    connect(shortcut, &QShortcut::activated, this, [this] { apply_button_->invoke(); });
    QWidget::setTabOrder(instruction_, cancel);
    QWidget::setTabOrder(cancel, apply_button_);
    instruction_->setFocus(Qt::OtherFocusReason);
}

void CharacterRefiner::apply_changes() {
    // Trimmed before the check, so an instruction of nothing but blanks counts as missing. The
    // request carries the trimmed text too.
    const std::string instruction = config::trim(instruction_->toPlainText().toStdString());
    if (instruction.empty()) {
        // Built from pointer and length, so the constant needs no terminating null.
        status_->setText(QString::fromUtf8(
            authoring::MISSING_INSTRUCTION_MESSAGE.data(),
            static_cast<qsizetype>(authoring::MISSING_INSTRUCTION_MESSAGE.size())));
        return;
    }
    // The button and status line change before the request goes out. A failure reported from
    // within the call would then still have the last word and leave the button enabled.
    apply_button_->configure({{QStringLiteral("text"), QStringLiteral("Refining\u2026")},
                              {QStringLiteral("state"), QStringLiteral("disabled")}});
    status_->setText(QStringLiteral("Quellor is rebuilding the hidden character definition\u2026"));
    authoring_.refine_character_definition(
        window_, character_id_, QString::fromStdString(instruction),
        [self = QPointer<CharacterRefiner>(this)](const QString& message) {
            // The dialog, and this object with it, may be gone by the time the answer comes. The
            // QPointer is null then and the callback does nothing. It touches widgets, so it has
            // to run on the UI thread.
            if (!self) {
                return;
            }
            // The instruction text is left as typed, so the user can adjust it and apply again.
            self->status_->setText(QStringLiteral("Refine failed: %1").arg(message));
            self->apply_button_->configure(
                {{QStringLiteral("text"), QStringLiteral("Apply Changes")},
                 {QStringLiteral("state"), QStringLiteral("normal")}});
        });
}

}  // namespace quellor::ui
