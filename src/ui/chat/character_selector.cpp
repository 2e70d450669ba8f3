#include "ui/chat/character_selector.h"

#include <exception>

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "chat/chat_setup.h"
#include "chat/record_text.h"
#include "config/text.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

void build_character_selector(QDialog* window, const store::CharacterStore& characters,
                              const std::string& current_character_id,
                              std::function<void(const config::Json& character)> choose) {
    window->setObjectName(QStringLiteral("character_selector"));
    window->setWindowTitle(QStringLiteral("Choose a Character"));
    window->resize(780, 590);
    window->setMinimumSize(620, 460);
    set_background(window, color("bg"));
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(window);
    auto* header_column = new QVBoxLayout(header);
    header_column->setContentsMargins(24, 22, 24, 12);
    header_column->setSpacing(3);
    header_column->addWidget(label(header, QStringLiteral("Choose a Character"),
                                   {{QStringLiteral("font"), ui_font(18, true)}}));
    header_column->addWidget(label(header, QStringLiteral("Choose who you want to talk with."),
                                   {{QStringLiteral("fg"), color("muted")}}));
    column->addWidget(header);

    auto* body = new QWidget(window);
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(24, 0, 18, 22);
    column->addWidget(body, 1);
    QWidget* inner = make_scrollable_page(body);
    auto* grid_host = new QWidget(inner);
    auto* grid = new QGridLayout(grid_host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);
    for (int c = 0; c < 3; ++c) {
        grid->setColumnStretch(c, 1);
    }
    inner->layout()->addWidget(grid_host);

    std::vector<config::Json> list;
    try {
        list = characters.list_characters();
    } catch (const std::exception&) {
        list.clear();  // an unreadable library shows no cards
    }
    int index = 0;
    for (const config::Json& character : list) {
        const bool current =
            !current_character_id.empty() &&
            chat::value_text(chat::record_field(character, "id")) == current_character_id;
        auto* card = new ClickableFrame(grid_host, [choose, character] { choose(character); });
        card->setObjectName(QStringLiteral("character_selector_card"));
        card->setFocusPolicy(Qt::StrongFocus);
        card->setCursor(Qt::PointingHandCursor);
        card->setStyleSheet(
            QStringLiteral(
                "QFrame#character_selector_card { background: %1; border: %2px solid %3; }")
                .arg(color("panel2").name())
                .arg(current ? 2 : 1)
                .arg(color(current ? "accent" : "border").name()));
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(10);
        const std::string name = chat::field_or(character, "name", "Unnamed");
        std::optional<std::filesystem::path> avatar;
        try {
            avatar = characters.avatar_path(character);
        } catch (const std::exception&) {
            avatar.reset();
        }
        row->addWidget(
            portrait_widget(
                card, qs_path(avatar), 58, 74,
                initials_of(QString::fromStdString(chat::field_or(character, "name", "")),
                            QStringLiteral("?")),
                color("panel")),
            0, Qt::AlignTop);
        auto* texts = new QWidget(card);
        auto* text_column = new QVBoxLayout(texts);
        text_column->setContentsMargins(0, 0, 0, 0);
        text_column->setSpacing(4);
        text_column->addWidget(label(texts, QString::fromStdString(name),
                                     {{QStringLiteral("font"), ui_font(10, true)},
                                      {QStringLiteral("wraplength"), 140},
                                      {QStringLiteral("anchor"), QStringLiteral("w")}}));
        text_column->addWidget(label(texts,
                                     QString::fromStdString(config::utf8_prefix(
                                         chat::field_or(character, "category", "Character"), 90)),
                                     {{QStringLiteral("font"), ui_font(8)},
                                      {QStringLiteral("fg"), color("muted")},
                                      {QStringLiteral("wraplength"), 140},
                                      {QStringLiteral("anchor"), QStringLiteral("w")}}));
        text_column->addStretch(1);
        row->addWidget(texts, 1);
        card->setAccessibleName(QString::fromStdString(name));
        grid->addWidget(card, index / 3, index % 3);
        ++index;
    }
}

}  // namespace quellor::ui
