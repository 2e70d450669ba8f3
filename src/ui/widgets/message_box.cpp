/*
 * Builds modal boxes for messages, yes/no questions and free choices, each a QDialog on the
 * caller's stack. build_box lays out the heading, the text and an empty button row, add_button
 * fills that row, and exec holds the caller until the box closes. The button callbacks capture the
 * box and locals by reference, which works because clicks arrive during exec, while those locals
 * are alive.
 */
#include "ui/widgets/message_box.h"

#include <algorithm>

#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

constexpr int kTextWidth = 440;
constexpr int kMargin = 24;

// Gives a theme colour name, not a colour; build_box looks it up with color().
const char* heading_colour(MessageTone tone) {
    switch (tone) {
        case MessageTone::Warning:
            return "warning";
        case MessageTone::Error:
            return "danger";
        case MessageTone::Info:
            break;
    }
    return "text";
}

// The box with its heading and text; the caller adds the buttons to the returned row.
QHBoxLayout* build_box(QDialog& box, const char* colour, const QString& title,
                       const QString& text) {
    box.setObjectName(QStringLiteral("message_box"));
    box.setWindowTitle(title);
    box.setAccessibleName(title);
    box.setModal(true);
    set_background(&box, color("panel"));
    auto* column = new QVBoxLayout(&box);
    column->setContentsMargins(kMargin, 22, kMargin, 20);
    column->setSpacing(0);
    QLabel* heading = label(&box, title,
                            {{QStringLiteral("fg"), color(colour)},
                             {QStringLiteral("font"), ui_font(13, true)},
                             {QStringLiteral("wraplength"), kTextWidth},
                             {QStringLiteral("objectName"), QStringLiteral("message_box_title")}});
    column->addWidget(heading);
    column->addSpacing(10);
    QLabel* body = label(&box, text,
                         {{QStringLiteral("fg"), color("muted")},
                          {QStringLiteral("wraplength"), kTextWidth},
                          {QStringLiteral("objectName"), QStringLiteral("message_box_text")}});
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Keeps the text out of the Tab order, so Tab moves among the buttons, while a click still
    // allows selecting and copying. It follows the interaction flags because setting those changes
    // the focus policy too.
    body->setFocusPolicy(Qt::ClickFocus);
    column->addWidget(body);
    column->addSpacing(20);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // The stretch comes before the buttons and so pushes them to the right edge.
    row->addStretch(1);
    column->addLayout(row);
    // Wide enough for the title bar to show the title in full, never narrower than the text.
    const int title_width = QFontMetrics(box.font()).horizontalAdvance(title) + 160;
    // A title 250 pixels wide asks for 410 and gets it; one of 100 is raised from 260 to 360, and
    // one of 400 is held at 440 + 48 = 488.
    box.setMinimumWidth(std::clamp(title_width, 360, kTextWidth + 2 * kMargin));
    return row;
}

// Buttons stand left to right in the order of the calls. `name` is copied into a QString, so a
// temporary's bytes are enough for it.
RoundedButton* add_button(QDialog& box, QHBoxLayout* row, const QString& text, const char* name,
                          bool primary, const QVariantMap& options, std::function<void()> command) {
    RoundedButton* shown = button(&box, text, std::move(command), primary, options);
    shown->setObjectName(QLatin1String(name));
    shown->setMinimumWidth(84);
    row->addWidget(shown);
    return shown;
}

}  // namespace

// The match is case-sensitive and looks at the start only: "Delete chat?" counts, "Really delete?"
// does not. A new question that throws something away needs its verb first in the title and listed
// here.
bool is_destructive_question(const QString& title) {
    static const char* const kVerbs[] = {"Delete",  "Remove",   "Reject",  "Replace",
                                         "Discard", "Sign out", "Sign Out"};
    return std::any_of(std::begin(kVerbs), std::end(kVerbs), [&title](const char* verb) {
        return title.startsWith(QLatin1String(verb));
    });
}

void show_message_box(QWidget* parent, MessageTone tone, const QString& title,
                      const QString& text) {
    QDialog box(parent);
    QHBoxLayout* row = build_box(box, heading_colour(tone), title, text);
    RoundedButton* ok = add_button(box, row, QStringLiteral("OK"), "message_box_ok", true, {},
                                   [&box] { box.accept(); });
    ok->setFocus();
    box.exec();
}

bool ask_question_box(QWidget* parent, const QString& title, const QString& text) {
    QDialog box(parent);
    QHBoxLayout* row = build_box(box, "text", title, text);
    const bool destructive = is_destructive_question(title);
    RoundedButton* no =
        add_button(box, row, QStringLiteral("No"), "message_box_no", false,
                   {{QStringLiteral("bg"), color("panel2")}}, [&box] { box.reject(); });
    QVariantMap yes_look;
    // The map stays empty for a harmless question, whose "Yes" is then drawn as the primary button
    // instead.
    if (destructive) {
        yes_look = {{QStringLiteral("bg"), color("panel2")},
                    {QStringLiteral("fg"), color("danger")},
                    {QStringLiteral("activebackground"), color("danger")},
                    {QStringLiteral("activeforeground"), color("white")}};
    }
    RoundedButton* yes = add_button(box, row, QStringLiteral("Yes"), "message_box_yes",
                                    !destructive, yes_look, [&box] { box.accept(); });
    // The safe answer first in the Tab order and focused, so a stray Enter keeps everything.
    QWidget::setTabOrder(no, yes);
    no->setFocus();
    // Escape and closing the box end in Rejected, just as "No" does, so they all give false.
    return box.exec() == QDialog::Accepted;
}

int ask_choice_box(QWidget* parent, const QString& title, const QString& text,
                   const QStringList& choices) {
    QDialog box(parent);
    QHBoxLayout* row = build_box(box, "text", title, text);
    // Only a button's callback changes this, so Escape or closing leaves -1. An empty list gives a
    // box without buttons, which can end only that way.
    int chosen = -1;
    RoundedButton* previous = nullptr;
    for (int i = 0; i < choices.size(); ++i) {
        const QString name = QStringLiteral("message_box_choice_%1").arg(i);
        RoundedButton* shown = add_button(
            box, row, choices.at(i), name.toLatin1().constData(), i == 0,
            i == 0 ? QVariantMap{} : QVariantMap{{QStringLiteral("bg"), color("panel2")}},
            [&box, &chosen, i] {
                // `i` is captured by value, as the loop has moved on by the time of the click.
                chosen = i;
                box.accept();
            });
        if (previous == nullptr) {
            shown->setFocus();
        } else {
            // Links neighbours pair by pair: three choices give 0 to 1, then 1 to 2.
            QWidget::setTabOrder(previous, shown);
        }
        previous = shown;
    }
    box.exec();
    return chosen;
}

}  // namespace quellor::ui
