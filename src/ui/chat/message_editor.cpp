/*
 * Builds the contents of a message editing dialog and wires its buttons to a save callback. The
 * text starts as the stored content; on a save button the current text goes to the callback
 * together with the original request and a regenerate flag. A returned notice is shown as an error
 * and leaves the dialog open with the user's text, while no notice closes it. The request's role
 * decides which save buttons appear.
 */
#include "ui/chat/message_editor.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtMath>

#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

void build_message_editor(QDialog* window, const chat::MessageEditRequest& request,
                          SaveMessageEdit save) {
    window->setObjectName(QStringLiteral("message_editor"));
    window->setWindowTitle(QStringLiteral("Edit Message"));
    window->resize(660, 430);
    window->setMinimumSize(560, 360);
    window->setModal(false);
    // Closing destroys the dialog, so it must be heap-allocated and callers must not keep a bare
    // pointer to it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    set_background(window, color("bg"));

    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 20, 24, 18);
    column->setSpacing(6);
    QLabel* heading = label(window, QStringLiteral("Edit Message"),
                            {{QStringLiteral("font"), ui_font(19, true)}});
    column->addWidget(heading);
    QLabel* speaker = label(window, QString::fromStdString(request.speaker_line),
                            {{QStringLiteral("fg"), color("muted")}});
    speaker->setObjectName(QStringLiteral("message_editor_speaker"));
    column->addWidget(speaker);
    column->addSpacing(6);

    auto* field = new QPlainTextEdit(window);
    field->setObjectName(QStringLiteral("message_editor_text"));
    field->setAccessibleName(QStringLiteral("Message text"));
    field->setFont(ui_font(10));
    // Tab moves on to the buttons instead of typing a tab character, so the dialog can be worked
    // from the keyboard.
    field->setTabChangesFocus(true);
    field->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    field->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; "
                       "border: 1px solid %3; padding: 8px 10px; }")
            .arg(color("input").name(), color("text").name(), color("border").name()));
    field->setPlainText(QString::fromStdString(request.content));
    // Twelve lines inside the border, the padding and the document's own margin.
    constexpr int kLines = 12;
    // Both edges of the 1px border and the 8px vertical padding set in the style sheet above, 18
    // in all; change the two together.
    constexpr int kBorderAndPadding = 2 * (1 + 8);
    const int document_margin = qCeil(2 * field->document()->documentMargin());
    // With a line spacing of 16 and a document margin of 4, for example, this gives 12 * 16 + 18 +
    // 8 = 218 pixels.
    field->setMinimumHeight(kLines * QFontMetrics(field->font()).lineSpacing() + kBorderAndPadding +
                            document_margin);
    column->addWidget(field, 1);

    if (!request.warning.empty()) {
        QLabel* warning = label(window, QString::fromStdString(request.warning),
                                {{QStringLiteral("fg"), color("warning")},
                                 {QStringLiteral("font"), ui_font(9)},
                                 {QStringLiteral("wraplength"), 600}});
        warning->setObjectName(QStringLiteral("message_editor_warning"));
        column->addWidget(warning);
    }

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // Becomes null when the dialog is destroyed. The text field is a child of the dialog, so
    // testing the guard at the start of a click covers the field as well.
    const QPointer<QDialog> guard(window);
    // The request and the callback are captured by copy, because the clicks come after
    // build_message_editor() has returned and its reference parameters may be gone.
    const auto saver = [guard, field, request, save](bool regenerate) {
        if (!guard) {
            return;
        }
        if (const auto notice = save(request, field->toPlainText().toStdString(), regenerate)) {
            dialogs::show_error(guard, QString::fromStdString(notice->title),
                                QString::fromStdString(notice->text));
            return;
        }
        guard->close();
    };
    const QVariantMap secondary{{QStringLiteral("bg"), color("panel2")}};
    RoundedButton* cancel = button(
        window, QStringLiteral("Cancel"),
        [guard] {
            if (guard) {
                guard->close();
            }
        },
        false, secondary);
    cancel->setObjectName(QStringLiteral("message_editor_cancel"));
    row->addWidget(cancel);
    row->addStretch(1);
    // Only a user turn offers regeneration. Other messages get a single Save button, which passes
    // false for the flag.
    if (request.user_turn) {
        RoundedButton* regenerate = button(
            window, QStringLiteral("Save & Regenerate"), [saver] { saver(true); }, true);
        regenerate->setObjectName(QStringLiteral("message_editor_save_regenerate"));
        RoundedButton* only = button(
            window, QStringLiteral("Save Only"), [saver] { saver(false); }, false, secondary);
        only->setObjectName(QStringLiteral("message_editor_save_only"));
        row->addWidget(regenerate);
        row->addWidget(only);
    } else {
        RoundedButton* plain = button(
            window, QStringLiteral("Save"), [saver] { saver(false); }, true);
        plain->setObjectName(QStringLiteral("message_editor_save"));
        row->addWidget(plain);
    }
    column->addSpacing(8);
    // The button row must be in the column before the minimum is computed, or its height would be
    // left out. A 560 by 360 minimum and a layout needing 520 by 410 combine to 560 by 410.
    column->addLayout(row);
    // The window never gets smaller than its twelve-line field and the rows around it.
    window->setMinimumSize(window->minimumSize().expandedTo(column->totalMinimumSize()));
    field->setFocus(Qt::OtherFocusReason);
}

}  // namespace quellor::ui
