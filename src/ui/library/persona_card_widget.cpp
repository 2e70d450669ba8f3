/*
 * Builds one persona's card entirely in the constructor and holds no state of its own afterwards.
 * The persona record is read once to fill in the texts, and the caller's callbacks are moved into
 * the buttons, so a click goes straight back to the code that made the card. A changed persona or
 * default is shown by building a new card, since nothing here updates an existing one.
 */
#include "ui/library/persona_card_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "chat/persona_card.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

// `actions` is taken by value because its callbacks are moved out of it into the buttons.
// `is_default` decides the border colour, the accessible name, the badge and whether Set Default
// is offered.
PersonaCardWidget::PersonaCardWidget(QWidget* parent, const config::Json& persona,
                                     const QString& avatar_path, bool is_default, Actions actions)
    : QFrame(parent) {
    setObjectName(QStringLiteral("persona_card"));
    setProperty("persona_id", qs(persona.value("id", "")));
    setProperty("is_default", is_default);
    // The selector names the object because QLabel is itself a QFrame: a plain `QFrame` rule would
    // also put this background and border on the labels inside the card.
    setStyleSheet(QStringLiteral("QFrame#persona_card { background: %1; border: 1px solid %2; }")
                      .arg(color("panel").name(), color(is_default ? "accent" : "border").name()));
    const QString name = qs(chat::persona_display_name(persona));
    // On screen the default is marked by colour and a badge, so the accessible name has to carry
    // it in words: a persona "Ana" becomes "Ana, default persona".
    setAccessibleName(is_default ? name + QStringLiteral(", default persona") : name);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 13, 14, 13);
    row->setSpacing(0);

    PictureFrame* avatar = avatar_widget(this, nullptr, avatar_path, 96,
                                         initials_of(name, QStringLiteral("P")), color("panel2"));
    avatar->setObjectName(QStringLiteral("persona_card_avatar"));
    row->addWidget(avatar, 0, Qt::AlignTop);
    row->addSpacing(14);

    auto* info = new QWidget(this);
    auto* info_column = new QVBoxLayout(info);
    info_column->setContentsMargins(0, 0, 0, 0);
    info_column->setSpacing(0);
    auto* name_row = new QHBoxLayout();
    name_row->setSpacing(9);
    QLabel* name_label = label(info, name, {{QStringLiteral("font"), ui_font(14, true)}});
    name_label->setObjectName(QStringLiteral("persona_card_name"));
    make_selectable(name_label);
    name_row->addWidget(name_label);
    if (is_default) {
        QLabel* badge = label(info, QStringLiteral("DEFAULT"),
                              {{QStringLiteral("font"), ui_font(8, true)},
                               {QStringLiteral("fg"), color("accent")},
                               {QStringLiteral("bg"), color("accent_soft")}});
        badge->setObjectName(QStringLiteral("persona_card_default_badge"));
        badge->setContentsMargins(7, 3, 7, 3);
        name_row->addWidget(badge, 0, Qt::AlignVCenter);
    }
    // The stretch takes the spare width of the row, which keeps the badge next to the name however
    // wide the card is.
    name_row->addStretch(1);
    info_column->addLayout(name_row);
    QLabel* labels =
        label(info, qs(chat::persona_labels(persona)),
              {{QStringLiteral("font"), ui_font(9)}, {QStringLiteral("fg"), color("muted")}});
    labels->setObjectName(QStringLiteral("persona_card_labels"));
    make_selectable(labels);
    info_column->addWidget(labels);
    info_column->addSpacing(10);
    QLabel* text = label(info, qs(chat::persona_card_text(persona)),
                         {{QStringLiteral("font"), ui_font(9)},
                          {QStringLiteral("fg"), color("text")},
                          {QStringLiteral("wraplength"), 780}});
    text->setObjectName(QStringLiteral("persona_card_text"));
    make_selectable(text);
    info_column->addWidget(text);
    info_column->addStretch(1);
    row->addWidget(info, 1);
    row->addSpacing(18);

    auto* buttons = new QWidget(this);
    auto* button_column = new QVBoxLayout(buttons);
    button_column->setContentsMargins(0, 0, 0, 0);
    button_column->setSpacing(6);
    // Makes one button of the column. `look` is copied because the focus option is added to it.
    // The persona's name becomes the accessible description, since the button texts repeat from
    // card to card and only the name tells them apart.
    const auto add = [&](const QString& text_shown, const char* object_name,
                         std::function<void()> command, const QVariantMap& look) {
        QVariantMap options = look;
        options.insert(QStringLiteral("takefocus"), true);
        RoundedButton* action = button(buttons, text_shown, std::move(command), false, options);
        action->setObjectName(QLatin1String(object_name));
        action->setAccessibleDescription(name);
        button_column->addWidget(action);
    };
    add(QStringLiteral("Edit"), "persona_edit_button", std::move(actions.edit),
        {{QStringLiteral("padx"), 13}, {QStringLiteral("pady"), 5}});
    add(QStringLiteral("Duplicate"), "persona_duplicate_button", std::move(actions.duplicate),
        {{QStringLiteral("bg"), color("panel2")}});
    // On the default persona's card the `set_default` callback is simply dropped, as there is no
    // button to move it into.
    if (!is_default) {
        add(QStringLiteral("Set Default"), "persona_set_default_button",
            std::move(actions.set_default), {{QStringLiteral("bg"), color("panel2")}});
    }
    button_column->addStretch(1);
    row->addWidget(buttons, 0, Qt::AlignTop);
}

}  // namespace quellor::ui
