/*
 * Tests the Characters page inside a real controller: the card grid, the detail page, deletion
 * with undo, and the import and export of character files, and also the cards drawn for catalog
 * entries. A test stores characters through ChatAppFixture, shows the page and then clicks cards
 * or calls the page's actions. Dialogs are answered from a script queued beforehand, and the list
 * of dialogs shown tells when background work has ended. Showing the page again may replace its
 * cards, so a card is looked up anew after each `show_grid`.
 */
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBuffer>
#include <QScrollBar>
#include <QCheckBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "chat/group_chat.h"
#include "chat/record_text.h"
#include "config/atomic_file.h"
#include "config/base64.h"
#include "config/constants.h"
#include "chat_test_fixture.h"
#include "online/discover_store.h"
#include "ui/shell/window_frame.h"
#include "ui/library/card_grid.h"
#include "ui/library/character_card.h"
#include "ui/library/characters_page.h"
#include "ui/chat/group_selection_tray.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/undo_bar.h"

using quellor::config::Json;
using quellor::testing::ChatAppFixture;
using quellor::ui::CharacterCard;
using quellor::ui::CharactersPage;
namespace dialogs = quellor::ui::dialogs;

namespace {

// This is the Characters page. `f.page()`, which `group_holds` uses, is another object, the one
// that gives access to the chat session.
CharactersPage& page(ChatAppFixture& f) {
    return f.app->characters_page();
}

// Shows the Characters page and waits until every card is in.
bool show_grid(ChatAppFixture& f) {
    f.app->show_characters_page();
    // Runs the event loop while it waits and gives false after ten seconds, so callers must check
    // the result.
    return QTest::qWaitFor([&] { return !page(f).loading(); }, 10000);
}

// Searches the cards that exist at this moment. In a large library those far from the view are not
// made, so null can also mean that the card is scrolled away. Entries are guarded pointers and may
// have become null.
CharacterCard* card_named(ChatAppFixture& f, const QString& name) {
    for (const auto& card : page(f).cards()) {
        if (card && card->name_label()->text() == name) {
            return card;
        }
    }
    return nullptr;
}

QStringList texts(const QList<QLabel*>& labels) {
    QStringList out;
    for (QLabel* label : labels) {
        out << label->text();
    }
    return out;
}

// Tells which page is open by looking for its widget in the page host. The flush comes first
// because a page just left may still be in the tree, and the first name found wins. The result is
// empty when there is no host or no known page.
QString page_name(ChatAppFixture& f) {
    quellor::testing::flush_deletions();
    if (!f.app->frame().page_host()) {
        return {};
    }
    for (const char* name : {"characters_page", "character_detail_page", "chat_page"}) {
        if (f.app->frame().page_host()->findChild<QWidget*>(QString::fromLatin1(name))) {
            return QString::fromLatin1(name);
        }
    }
    return {};
}

// Writes a real picture, taller than wide, in the format that the extension of the name stands
// for.
std::filesystem::path write_portrait(const std::filesystem::path& folder, const char* name) {
    QImage image(64, 96, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const auto path = folder / name;
    image.save(QString::fromStdString(path.string()));
    return path;
}

// A PNG chunk, its CRC worked out here so the file does not depend on the code under test.
std::string png_chunk(const std::string& type, const std::string& data) {
    // The CRC of a PNG chunk covers the type and the data but not the length in front of them.
    const std::string body = type + data;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : body) {
        // Without the cast a byte of 0x80 or more could be sign-extended where `char` is signed,
        // and would then flip the upper 24 bits too.
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) {
            // The subtraction makes a mask from the lowest bit: 1 gives 0xFFFFFFFF and 0 gives 0.
            // The polynomial is therefore mixed in only when the bit shifted out was set.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    crc ^= 0xFFFFFFFFu;
    // PNG stores its numbers with the highest byte first, whatever the machine does: 300 becomes
    // the bytes 00 00 01 2C.
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The length counts the data alone. Six bytes of data give a length of 6 and a chunk of 18
    // bytes, with four each for length, type and CRC.
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// A small picture carrying `card_json` as a V2 card ("chara" text chunk).
std::filesystem::path write_v2_card(const std::filesystem::path& folder,
                                    const std::string& card_json) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    std::string bytes = png.toStdString();
    // The zero byte that ends the keyword is added as a counted string, because a plain "\0"
    // literal would be taken as empty and the separator lost.
    const std::string text =
        "chara" + std::string(1, '\0') + quellor::config::base64_encode(card_json);
    // The closing IEND chunk has no data, so it is always 12 bytes: length, type and CRC.
    // Inserting that far from the end puts the text chunk in front of it, and readers may stop at
    // IEND.
    bytes.insert(bytes.size() - 12, png_chunk("tEXt", text));  // before IEND
    const auto path = folder / "card.png";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Asks the chat session itself whether it holds the local character, so a test can compare the
// real selection with what the card's box shows.
bool group_holds(ChatAppFixture& f, const std::string& character_id) {
    const std::string key = quellor::chat::GroupChat::_group_key("local", character_id);
    for (const auto& participant : f.page().session().group.selection()) {
        if (participant.key == key) {
            return true;
        }
    }
    return false;
}

}  // namespace

class CharactersPageTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void columns_follow_the_window_width_and_reflow_without_rebuilding() {
        ChatAppFixture f;
        f.root->show();  // resize events reach a shown window at once
        for (int i = 0; i < 5; ++i) {
            f.character("Reflow " + std::to_string(i));
        }
        // The widths sit on both sides of a step: 1499 still has three columns and 1500 is the
        // first with four. Each case shows the page afresh, while the resize further down does
        // not.
        const struct {
            int width;
            int columns;
        } cases[] = {{1499, 3}, {1500, 4}, {1119, 2}};
        for (const auto& c : cases) {
            f.root->resize(c.width, 900);
            QVERIFY(show_grid(f));
            QCOMPARE(page(f).column_count(), c.columns);
        }
        // A resize across a step moves the same cards into the new columns.
        const QList<QPointer<CharacterCard>> before = page(f).cards();
        f.root->resize(1600, 900);
        QCOMPARE(page(f).column_count(), 4);
        // Compares pointers, so equal lists mean the same card objects in the same order.
        QCOMPARE(page(f).cards(), before);
        auto* grid =
            f.app->frame().page_host()->findChild<quellor::ui::CardGrid*>("characters_grid");
        QVERIFY(grid);
        // Cards are placed row by row. With four columns index 5 lands in column 5 % 4 = 1 and row
        // 5 / 4 = 1, which is below card 1 and beside card 4.
        QCOMPARE(grid->cell_of(before[5].data()), QPoint(1, 1));  // (column, row)
        QCOMPARE(before[5]->x(), before[1]->x());
        QCOMPARE(before[5]->y(), before[4]->y());
        QVERIFY(before[4]->y() >= before[0]->geometry().bottom());
        QVERIFY(before[1]->x() >= before[0]->geometry().right());
        // The cards' outer edges line up with the page header's text, on both sides.
        QWidget* host = f.app->frame().page_host();
        // The title and the cards have different parents, so both positions are mapped to the host
        // before they are compared.
        const int title_left = host->findChild<QLabel*>("page_title")->mapTo(host, QPoint()).x();
        QCOMPARE(before[0]->mapTo(host, QPoint()).x(), title_left);
        // (The card width is whole pixels: up to one pixel per column is left at the right.)
        const int right_gap = grid->width() - (before[3]->geometry().right() + 1);
        // Whole-pixel widths can leave up to three pixels over with four columns: 1003 shared by
        // four gives 250 each and 3 left. The right gap may exceed the left one by that much.
        QVERIFY2(right_gap >= before[0]->x() && right_gap < before[0]->x() + 4,
                 qPrintable(QString::number(right_gap)));
    }

    void a_large_library_makes_only_the_cards_near_the_view() {
        ChatAppFixture f;
        f.root->resize(1240, 800);
        f.root->show();
        constexpr int kCount = 60;
        for (int i = 0; i < kCount; ++i) {
            f.character("Many " + std::to_string(i));
        }
        QVERIFY(show_grid(f));
        auto* grid =
            f.app->frame().page_host()->findChild<quellor::ui::CardGrid*>("characters_grid");
        QVERIFY(grid);
        QCOMPARE(grid->count(), kCount + 1);  // and the built-in character
        const int made_at_top = static_cast<int>(page(f).cards().size());
        for (const auto& card : page(f).cards()) {
            QVERIFY(card->isVisible());  // every card made is on show, the first one too
        }
        // Fewer than 30 of the 61 cards may exist while the view is at the top.
        QVERIFY2(made_at_top < kCount / 2, qPrintable(QString::number(made_at_top)));
        const QString first_name = page(f).cards().front()->name_label()->text();

        // Scrolled to the end: the last cards are made and placed, the first ones dropped.
        auto* area = grid->parentWidget()->parentWidget()->parentWidget();  // inner, viewport
        QVERIFY(area);
        // Confirms that the climb through the parents ended at the scroll area, since the cast on
        // the next line does not check the type.
        QCOMPARE(area->objectName(), QStringLiteral("scrollable_page"));
        auto* scroll = static_cast<QAbstractScrollArea*>(area)->verticalScrollBar();
        QVERIFY(QTest::qWaitFor([&] { return scroll->maximum() > 0; }, 5000));  // laid out
        scroll->setValue(scroll->maximum());
        // Cards dropped by the scroll may be waiting for deletion, so they are flushed out before
        // the list is read.
        quellor::testing::flush_deletions();
        const auto cards = page(f).cards();
        QVERIFY(static_cast<int>(cards.size()) < kCount / 2);
        QVERIFY(card_named(f, first_name) == nullptr);
        CharacterCard* last = cards.back();
        // The last of 61 cards has index 60. With three columns that is column 0 of row 20.
        QCOMPARE(grid->cell_of(last), QPoint(kCount % grid->columns(), kCount / grid->columns()));
        QVERIFY(last->isVisible());
        QVERIFY(last->geometry().bottom() < grid->height());

        // By keyboard: Tab from the last card made reaches the next one, made as it scrolls in.
        scroll->setValue(0);
        quellor::testing::flush_deletions();
        const auto top_cards = page(f).cards();
        CharacterCard* edge = top_cards.back();
        const QPoint edge_cell = grid->cell_of(edge);
        f.root->activateWindow();
        // Focus may sit on a button or box inside a card, so this walks up the parents to the card
        // around it. It gives null when the focus is in no card.
        const auto focused_card = [] {
            QWidget* widget = QApplication::focusWidget();
            while (widget != nullptr && qobject_cast<CharacterCard*>(widget) == nullptr) {
                widget = widget->parentWidget();
            }
            return widget;
        };
        edge->setFocus(Qt::TabFocusReason);
        QCOMPARE(focused_card(), edge);
        // Tab first passes through the controls inside the card, so several presses may be needed.
        // The limit of eight keeps a stuck focus from looping for ever, and the comparison below
        // then fails.
        for (int press = 0; press < 8 && focused_card() == edge; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QWidget* reached = focused_card();
        QVERIFY(reached != nullptr);
        const QPoint next_cell = grid->cell_of(reached);
        // Turns each cell into its place in reading order, row times columns plus column. With
        // three columns (2, 3) is 11, and the next card must be 12, at (0, 4).
        QCOMPARE(next_cell.y() * grid->columns() + next_cell.x(),
                 edge_cell.y() * grid->columns() + edge_cell.x() + 1);
        // The last card now lies in a lower row than the old edge, so moving the focus did make
        // further cards.
        QVERIFY(grid->cell_of(page(f).cards().back()).y() > edge_cell.y());

        // Back at the top: the first card again, with its click still opening its page.
        scroll->setValue(0);
        // Looked up by name, because the first card object was dropped during the scroll to the
        // end.
        CharacterCard* again = card_named(f, first_name);
        QVERIFY(again);
        QVERIFY(again->isVisible());
    }

    void local_cards_show_cut_text_tags_badges_and_hook_fallback() {
        ChatAppFixture f;
        f.root->resize(1240, 800);
        f.character("Long", {{"summary", std::string(200, 's')},
                             {"category", "Companion"},
                             {"tags", "a; B, b"},
                             {"publishing", {{"status", "submitted"}}}});
        f.character("Bare");
        QVERIFY(show_grid(f));
        CharacterCard* long_card = card_named(f, "Long");
        QVERIFY(long_card);
        // Of the 200 characters 117 are kept and an ellipsis is added, 118 in all.
        QCOMPARE(long_card->hook_label()->text(),
                 QString(117, QLatin1Char('s')) + QStringLiteral("\u2026"));
        // The category comes first. Both the semicolon and the comma split the tags, and "b" is
        // left out as a repeat of "B" in another case.
        QCOMPARE(texts(long_card->tag_labels()), (QStringList{"Companion", "a", "B"}));
        QCOMPARE(texts(long_card->badge_labels()), (QStringList{"LOCAL", "SUBMITTED"}));
        QCOMPARE(long_card->creator_label()->text(), QStringLiteral("by Quellor"));

        CharacterCard* bare = card_named(f, "Bare");
        QVERIFY(bare);
        QCOMPARE(bare->hook_label()->text(), QStringLiteral("Open the character to learn more."));
        QCOMPARE(texts(bare->badge_labels()), (QStringList{"LOCAL"}));
        // With no category and no tags stored, the card still shows one tag, the default category.
        QCOMPARE(texts(bare->tag_labels()), (QStringList{"Other"}));
        QCOMPARE(bare->portrait()->initials(), QStringLiteral("B"));
    }

    void portraits_fill_their_cards_and_follow_resizes() {
        ChatAppFixture f;
        const Json saved = f.character("Pictured");
        const auto source = write_portrait(f.data.root(), "face.png");
        // The record already has its id, so this saves the same character again, now with a
        // picture.
        f.app->stores().characters->save_character(saved, source);
        f.root->resize(1240, 800);
        f.root->show();
        QVERIFY(show_grid(f));
        CharacterCard* card = card_named(f, "Pictured");
        QVERIFY(card);
        auto* portrait = card->portrait();
        QVERIFY(!portrait->image_path().isEmpty());
        // The size is known only after layout, so the test waits for a width before it compares
        // heights.
        QVERIFY(QTest::qWaitFor([&] { return portrait->render_size().width() > 0; }, 5000));
        QCOMPARE(portrait->height(), portrait->render_size().height());
        // The height is 1.25 times the width with the fraction cut off, but at least 225. A width
        // of 181 gives 226.25 and so 226, while 180 or less gives 225.
        QCOMPARE(portrait->render_size().height(),
                 std::max(225, static_cast<int>(portrait->render_size().width() * 1.25)));
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Paints at once on each try, so the check does not depend on the window system
                // sending a paint event.
                portrait->repaint();
                return portrait->showing_picture();
            },
            10000));
        // 100 wide would give 125, which is raised to the minimum.
        QCOMPARE(quellor::ui::CardPortrait::height_for(100), 225);
        QCOMPARE(quellor::ui::CardPortrait::height_for(300), 375);
    }

    void card_clicks_chat_open_or_only_toggle_the_group() {
        ChatAppFixture f;
        const std::string id = f.character("Clicky")["id"];
        f.root->resize(1240, 800);
        QVERIFY(show_grid(f));

        // The Group box only toggles the selection.
        CharacterCard* card = card_named(f, "Clicky");
        QVERIFY(card && card->group_box());
        QVERIFY(!card->group_box()->isChecked());
        card->group_box()->click();
        QVERIFY(group_holds(f, id));
        QVERIFY(card->group_box()->isChecked());
        // The click on the box must not count as a click on the card, which would have opened the
        // detail page.
        QCOMPARE(page_name(f), QStringLiteral("characters_page"));
        card->group_box()->click();
        QVERIFY(!group_holds(f, id));

        // The name opens the detail page.
        quellor::testing::click(card->name_label());
        QCOMPARE(page_name(f), QStringLiteral("character_detail_page"));
        // The right page is not enough: it must also be showing the character that was clicked.
        QCOMPARE(page(f).detail_character_id(), QString::fromStdString(id));

        // The Chat button starts a chat with the character.
        QVERIFY(show_grid(f));
        card = card_named(f, "Clicky");
        QVERIFY(card->chat_button()->invoke());
        QCOMPARE(page_name(f), QStringLiteral("chat_page"));
        QCOMPARE(quellor::chat::value_text(
                     quellor::chat::record_field(f.state().current_character, "id")),
                 id);

        // The portrait and hook open the detail page too.
        QVERIFY(show_grid(f));
        card = card_named(f, "Clicky");
        quellor::testing::click(card->hook_label());
        QCOMPARE(page_name(f), QStringLiteral("character_detail_page"));

        // By keyboard: Enter on a card opens it.
        QVERIFY(show_grid(f));
        card = card_named(f, "Clicky");
        QTest::keyClick(card, Qt::Key_Return);
        QCOMPARE(page_name(f), QStringLiteral("character_detail_page"));
    }

    void an_empty_library_offers_to_create_the_first_character() {
        ChatAppFixture f;
        // The built-in character is in a new library too, so everything has to be deleted to reach
        // the empty state.
        for (const auto& character : f.app->stores().characters->list_characters()) {
            f.app->stores().characters->delete_character(character["id"]);
        }
        QVERIFY(show_grid(f));
        QVERIFY(page(f).cards().isEmpty());
        QVERIFY(f.app->frame().page_host()->findChild<QWidget*>("characters_empty_box"));
        QVERIFY(f.app->frame().page_host()->findChild<QWidget*>("characters_create_first_button"));
    }

    void detail_page_lists_scenarios_and_falls_back_to_the_grid() {
        ChatAppFixture f;
        const std::string with = f.character(
            "Storied",
            {{"scenarios",
              Json::array({ChatAppFixture::scenario("s1", "At the docks", "Fog rolls in."),
                           Json{{"setup", "Untitled"}}})},
             {"publishing", {{"status", "submitted"}, {"server_submission_id", "sub-9"}}},
             {"description", "Only a description"}})["id"];
        const std::string without = f.character("Plain")["id"];
        f.app->show_character_detail(QString::fromStdString(with));
        QCOMPARE(page_name(f), QStringLiteral("character_detail_page"));
        auto* host = f.app->frame().page_host();
        QStringList titles;
        for (auto* label : host->findChildren<QLabel*>("detail_scenario_title")) {
            titles << label->text();
        }
        // The second scenario has a setup but no title, so it is listed under a general one.
        QCOMPARE(titles, (QStringList{"At the docks", "Scenario"}));
        QCOMPARE(host->findChild<QLabel*>("detail_meta")->text(),
                 QStringLiteral("Other  \u00b7  Publishing: Submitted"));
        // No summary was stored, so the description stands in for it.
        QCOMPARE(host->findChild<QLabel*>("detail_summary")->text(),
                 QStringLiteral("Only a description"));
        QVERIFY(host->findChild<QLabel*>("detail_publishing_text")
                    ->text()
                    .contains(QStringLiteral("Submission ID: sub-9")));
        QVERIFY(host->findChild<QLabel*>("detail_publishing_text")
                    ->text()
                    .endsWith(QStringLiteral("Nothing becomes public until it is approved.")));
        // The online features are wired in the app, so their button is offered.
        QVERIFY(host->findChild<QWidget*>("detail_submit_button"));

        f.app->show_character_detail(QString::fromStdString(without));
        // The host is asked for again after the navigation instead of relying on the pointer from
        // the page before.
        QVERIFY(f.app->frame().page_host()->findChild<QLabel*>("detail_no_scenarios"));

        f.app->show_character_detail(QStringLiteral("no-such-id"));
        // An unknown id leads to the grid and not to an empty detail page.
        QCOMPARE(page_name(f), QStringLiteral("characters_page"));
    }

    void detail_page_tells_of_a_lorebook_and_fills_in_card_placeholders() {
        ChatAppFixture f;
        const Json entry{{"keys", {"lamp"}}, {"content", "The lamp never goes out."}};
        // The entry is an object, so the braced list of three becomes a JSON array. The same entry
        // given three times counts as three.
        const std::string wren = f.character(
            "Wren",
            {{"description", "{{char}} writes to <USER>."},
             {"scenarios",
              Json::array({ChatAppFixture::scenario("s1", "Arrival", "{{user}} meets <BOT>.")})},
             {"character_card", {{"character_book", {{"entries", {entry, entry, entry}}}}}}})["id"];
        const std::string plain = f.character("Plain")["id"];
        f.app->show_character_detail(QString::fromStdString(wren));
        auto* host = f.app->frame().page_host();
        QLabel* lorebook = host->findChild<QLabel*>("detail_lorebook");
        QVERIFY(lorebook);
        QCOMPARE(lorebook->text(), QStringLiteral("Lorebook \u00b7 3 entries"));
        QVERIFY(lorebook->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
        QCOMPARE(host->findChild<QLabel*>("detail_summary")->text(),
                 QStringLiteral("Wren writes to You."));
        // Both spellings of the placeholders are filled in, and the user becomes "You" whatever
        // the grammar. The verb is not adapted, hence "You meets".
        QVERIFY(texts(host->findChildren<QLabel*>()).contains(QStringLiteral("You meets Wren.")));

        f.app->show_character_detail(QString::fromStdString(plain));
        QVERIFY(!f.app->frame().page_host()->findChild<QLabel*>("detail_lorebook"));
    }

    void delete_asks_first_and_duplicate_opens_the_copy() {
        ChatAppFixture f;
        const std::string id = f.character("Doomed")["id"];
        const QString qid = QString::fromStdString(id);
        f.app->show_character_detail(qid);

        // The first answer refuses, so the character must survive and its page stay open.
        quellor::ui::dialogs::script({{false, {}}});
        page(f).delete_character_from_detail(qid);
        QCOMPARE(quellor::ui::dialogs::shown().back().title, QStringLiteral("Delete character"));
        QCOMPARE(quellor::ui::dialogs::shown().back().text, QStringLiteral("Delete Doomed?"));
        QVERIFY(f.app->stores().characters->get_character(id));
        QCOMPARE(page_name(f), QStringLiteral("character_detail_page"));

        page(f).duplicate_character_action(qid);
        // The copy's id is not known beforehand, so the test waits until the page shows some other
        // id than the original.
        QVERIFY(QTest::qWaitFor([&] { return page(f).detail_character_id() != qid; }, 10000));
        const auto copy =
            f.app->stores().characters->get_character(page(f).detail_character_id().toStdString());
        QVERIFY(copy);

        quellor::ui::dialogs::script({{true, {}}});
        // The copy's page is open at this point, yet deleting the original must still end at the
        // grid.
        page(f).delete_character_from_detail(qid);
        QVERIFY(!f.app->stores().characters->get_character(id));
        QCOMPARE(page_name(f), QStringLiteral("characters_page"));
    }

    void export_suggests_a_plain_name_and_adds_the_extension() {
        ChatAppFixture f;
        const std::string id = f.character("Zo\u00eb \u00c9lan")["id"];
        const auto target = f.data.root() / "out" / "zoe";
        std::filesystem::create_directories(target.parent_path());
        quellor::ui::dialogs::script({{false, QString::fromStdString(target.string())}});
        // Cleared so that `front()` and the counts below refer to this export alone.
        quellor::ui::dialogs::clear_shown();
        page(f).export_character_action(QString::fromStdString(id));
        QCOMPARE(quellor::ui::dialogs::shown().front().title,
                 QStringLiteral("Export Quellor Character"));
        QCOMPARE(quellor::ui::dialogs::shown().front().text,
                 QStringLiteral("Zo-lan.quellor-character"));
        // The first dialog is the file chooser and the second the message that the export is done.
        // Waiting for two is thus waiting for the file.
        QVERIFY(QTest::qWaitFor([] { return quellor::ui::dialogs::shown().size() == 2; }, 10000));
        const auto final_path = target.string() + ".quellor-character";
        QCOMPARE(quellor::ui::dialogs::shown().back().title, QStringLiteral("Character exported"));
        QCOMPARE(quellor::ui::dialogs::shown().back().text,
                 QStringLiteral("Saved to:\n") + QString::fromStdString(final_path));
        QVERIFY(std::filesystem::exists(final_path));

        // Imported back: a second character, its detail page opened.
        // The same character again: asked first, kept as a copy with a numbered name.
        const std::size_t count = f.app->stores().characters->list_characters().size();
        dialogs::Answer copy;
        // Choice 1 takes the copy and choice 0 opens the character already there.
        copy.choice = 1;
        quellor::ui::dialogs::script({{false, QString::fromStdString(final_path)}, copy});
        quellor::ui::dialogs::clear_shown();
        page(f).import_character_package_action();
        // Three dialogs this time: the file chooser, the question about the repeat and the final
        // message.
        QVERIFY(QTest::qWaitFor([] { return quellor::ui::dialogs::shown().size() == 3; }, 10000));
        QCOMPARE(quellor::ui::dialogs::shown().at(1).title,
                 QStringLiteral("Already in your library"));
        QCOMPARE(quellor::ui::dialogs::shown().back().title, QStringLiteral("Character imported"));
        QCOMPARE(quellor::ui::dialogs::shown().back().text,
                 QStringLiteral("Zo\u00eb \u00c9lan (2) was added to your Characters."));
        QCOMPARE(f.app->stores().characters->list_characters().size(), count + 1);
        QVERIFY(page(f).detail_character_id() != QString::fromStdString(id));
        QCOMPARE(page_name(f), QStringLiteral("character_detail_page"));

        // Cancelling the save dialog does nothing.
        quellor::ui::dialogs::script({});
        quellor::ui::dialogs::clear_shown();
        page(f).export_character_action(QString::fromStdString(id));
        // Only the file chooser was shown, with no message after it.
        QCOMPARE(quellor::ui::dialogs::shown().size(), std::size_t{1});
    }

    void imports_a_png_card_and_exports_a_v3_card_that_imports_back() {
        ChatAppFixture f;
        const auto card = write_v2_card(
            f.data.root(),
            read_text(std::filesystem::path(QUELLOR_FIXTURES_DIR) / "cards" / "v2_full.json"));
        const std::size_t count = f.app->stores().characters->list_characters().size();
        quellor::ui::dialogs::script({{false, QString::fromStdString(card.string())}});
        quellor::ui::dialogs::clear_shown();
        page(f).import_character_package_action();
        // Two dialogs and no question in between, because this character is not in the library
        // yet.
        QVERIFY(QTest::qWaitFor([] { return quellor::ui::dialogs::shown().size() == 2; }, 10000));
        QCOMPARE(quellor::ui::dialogs::shown().back().title, QStringLiteral("Character imported"));
        QCOMPARE(quellor::ui::dialogs::shown().back().text,
                 QStringLiteral("Maren Holt was added to your Characters."));
        QCOMPARE(f.app->stores().characters->list_characters().size(), count + 1);
        const QString imported = page(f).detail_character_id();
        QVERIFY(!imported.isEmpty());

        const auto target = f.data.root() / "maren";
        quellor::ui::dialogs::script({{false, QString::fromStdString(target.string())}});
        quellor::ui::dialogs::clear_shown();
        // The chosen format changes the dialog's title and the extension, and the target path
        // again leaves the extension out so that it has to be added.
        page(f).export_character_action(imported, quellor::store::CharacterFileFormat::CardV3Png);
        QCOMPARE(quellor::ui::dialogs::shown().front().title,
                 QStringLiteral("Export Character Card"));
        QCOMPARE(quellor::ui::dialogs::shown().front().text, QStringLiteral("Maren-Holt.png"));
        QVERIFY(QTest::qWaitFor([] { return quellor::ui::dialogs::shown().size() == 2; }, 10000));
        QCOMPARE(quellor::ui::dialogs::shown().back().title, QStringLiteral("Character exported"));
        const auto exported = target.string() + ".png";
        // With the card data inside, the file must still open as an ordinary picture.
        QVERIFY(!QImage(QString::fromStdString(exported)).isNull());

        dialogs::Answer copy;
        copy.choice = 1;
        quellor::ui::dialogs::script({{false, QString::fromStdString(exported)}, copy});
        quellor::ui::dialogs::clear_shown();
        page(f).import_character_package_action();
        // A third dialog appears only if the exported card is recognised as the character it came
        // from, so the round trip has to keep what that comparison looks at.
        QVERIFY(QTest::qWaitFor([] { return quellor::ui::dialogs::shown().size() == 3; }, 10000));
        QCOMPARE(quellor::ui::dialogs::shown().back().text,
                 QStringLiteral("Maren Holt (2) was added to your Characters."));
        // One more from the first import and one from the copy.
        QCOMPARE(f.app->stores().characters->list_characters().size(), count + 2);
    }

    void deleting_offers_undo_that_brings_the_character_back() {
        ChatAppFixture f;
        f.root->show();
        // The local catalog previews, as character id and name.
        const auto previews = [] {
            QStringList out;
            // Reads the cache file from disk and not the store object, so it sees what was really
            // written. A missing file counts as no previews.
            const auto text =
                quellor::config::read_file(quellor::config::data_locations().DISCOVER_CACHE_PATH);
            for (const Json& item : text ? Json::parse(*text) : Json::array()) {
                out << QString::fromStdString(item.value("character_id", "") + ":" +
                                              item.value("name", ""));
            }
            return out;
        };
        struct Case {
            const char* name;
            bool preview;
            bool id_live_again;  // another character took the id meanwhile: back as a copy
        };
        // A plain character, one with a catalog preview, and one whose id is taken again before
        // the undo.
        const Case cases[] = {
            {"Returning", false, false}, {"Previewed", true, false}, {"Copied", true, true}};
        for (const Case& c : cases) {
            const Json character = f.character(c.name);
            const std::string id = character["id"];
            const QString qid = QString::fromStdString(id);
            if (c.preview) {
                f.app->discover_store()->add_local_preview(character);
            }
            // Taken before the deletion, so that after the undo the whole list can be compared,
            // order included.
            const QStringList before = previews();
            f.app->show_character_detail(qid);
            quellor::ui::dialogs::script({{true, {}}});
            page(f).delete_character_from_detail(qid);
            QVERIFY2(!f.app->stores().characters->get_character(id), c.name);
            QVERIFY2(!previews().contains(QString::fromStdString(id + ":" + c.name)), c.name);
            QCOMPARE(page_name(f), QStringLiteral("characters_page"));
            if (c.id_live_again) {
                // Saved while the undo is still on offer, so the undo finds its old id in use by
                // another character.
                f.app->stores().characters->save_character(Json{{"id", id}, {"name", "Other"}});
            }
            auto* bar = quellor::ui::UndoBar::of(f.root.get());
            QVERIFY(bar && bar->offered());
            QCOMPARE(bar->text(), QStringLiteral("Deleted \"%1\".").arg(c.name));
            bar->undo();
            QVERIFY(show_grid(f));
            QVERIFY2(card_named(f, c.name), c.name);
            if (!c.id_live_again) {
                QVERIFY2(f.app->stores().characters->get_character(id), c.name);
                // Every preview must be back in its old place, not just present.
                QCOMPARE(previews(), before);
                continue;
            }
            // The copy has its own preview; the character now holding the id has none.
            std::string copy_id;
            // The copy got a new id that the test cannot know, so it is found by its name.
            for (const Json& stored : f.app->stores().characters->list_characters()) {
                if (stored.value("name", "") == c.name) {
                    copy_id = stored["id"];
                }
            }
            QVERIFY(!copy_id.empty() && copy_id != id);
            QVERIFY(previews().contains(QString::fromStdString(copy_id + ":" + c.name)));
            QVERIFY(!previews().contains(QString::fromStdString(id + ":" + c.name)));
        }
    }

    // Qt Test runs this first and then calls the test below once for each row: the button chosen,
    // how many characters it adds, and the page open at the end. A choice of -1 stands for closing
    // the question.
    void importing_a_character_twice_asks_before_adding_a_copy_data() {
        QTest::addColumn<int>("choice");
        QTest::addColumn<int>("added");
        QTest::addColumn<QString>("shown");
        QTest::newRow("open the one there") << 0 << 0 << "character_detail_page";
        QTest::newRow("import a copy") << 1 << 1 << "character_detail_page";
        QTest::newRow("dismissed") << -1 << 0 << "characters_page";
    }

    void importing_a_character_twice_asks_before_adding_a_copy() {
        QFETCH(int, choice);
        QFETCH(int, added);
        QFETCH(QString, shown);
        ChatAppFixture f;
        const std::string id =
            f.character("Mara Quill", {{"summary", "Keeper of the light."}})["id"];
        const auto package = f.data.root() / "mara.quellor-character";
        // Exported through the store, so no dialog is involved before the import.
        f.app->stores().characters->export_package(id, package);
        // A character of the same name but another definition is no repeat.
        f.character("Mara Quill (2)");
        // Starts from the grid, so in the dismissed case the test can tell that no detail page was
        // opened.
        f.app->show_characters_page();
        const std::size_t count = f.app->stores().characters->list_characters().size();

        dialogs::Answer answer;
        answer.choice = choice;
        // The answers are used in order: the file, the choice, and a default one for the message
        // that follows a finished import.
        dialogs::script({{false, QString::fromStdString(package.string())}, answer, {}});
        dialogs::clear_shown();
        page(f).import_character_package_action();
        // At least two and not exactly two, because the closing message may already be there when
        // a copy is made.
        QVERIFY(QTest::qWaitFor([] { return dialogs::shown().size() >= 2; }, 10000));
        QCOMPARE(dialogs::shown().at(1).kind, dialogs::Kind::Choice);
        QCOMPARE(dialogs::shown().at(1).title, QStringLiteral("Already in your library"));
        // The name ending in (2) belongs to the other character made above, so the copy is offered
        // the next number, 3.
        QCOMPARE(dialogs::shown().at(1).text,
                 QStringLiteral("Mara Quill is already in your Characters.\n\nOpen the one you "
                                "have, or import a copy named \"Mara Quill (3)\"?"));
        // Waits for the number of characters and the page together, since the import may still be
        // finishing when the question has been answered.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return f.app->stores().characters->list_characters().size() == count + added &&
                       page_name(f) == shown;
            },
            10000));
        if (choice == 0) {
            QCOMPARE(page(f).detail_character_id(), QString::fromStdString(id));
        }
        if (choice == 1) {
            QVERIFY(QTest::qWaitFor([] { return dialogs::shown().size() == 3; }, 10000));
            QCOMPARE(dialogs::shown().back().text,
                     QStringLiteral("Mara Quill (3) was added to your Characters."));
            const auto copy = f.app->stores().characters->get_character(
                page(f).detail_character_id().toStdString());
            QVERIFY(copy);
            QCOMPARE(copy->value("summary", std::string()), std::string("Keeper of the light."));
        }
    }

    void import_of_a_bad_file_shows_the_error_and_adds_nothing() {
        ChatAppFixture f;
        const auto bad = f.data.root() / "bad.quellor-character";
        std::ofstream(bad) << "just some text";
        const std::size_t count = f.app->stores().characters->list_characters().size();
        f.app->show_characters_page();
        quellor::ui::dialogs::script({{false, QString::fromStdString(bad.string())}});
        quellor::ui::dialogs::clear_shown();
        page(f).import_character_package_action();
        // The file chooser comes first and the error second, once the file has been read and
        // refused.
        QVERIFY(QTest::qWaitFor([] { return quellor::ui::dialogs::shown().size() == 2; }, 10000));
        QCOMPARE(quellor::ui::dialogs::shown().back().kind, quellor::ui::dialogs::Kind::Error);
        QCOMPARE(quellor::ui::dialogs::shown().back().title, QStringLiteral("Import failed"));
        QCOMPARE(quellor::ui::dialogs::shown().back().text,
                 QStringLiteral("This is not a valid Quellor character package."));
        QCOMPARE(f.app->stores().characters->list_characters().size(), count);
        QCOMPARE(page_name(f), QStringLiteral("characters_page"));
    }

    void discover_cards_show_signals_badges_and_open_their_entry() {
        ChatAppFixture f;
        // The cards are drawn straight into a bare layout, with no page or catalog behind them.
        QWidget host;
        auto* grid = new QGridLayout(&host);
        int opened = 0;
        quellor::ui::DiscoverCardInput input;
        input.item =
            Json{{"catalog_id", "c1"},
                 {"name", "Wanderer"},
                 {"category", "Adventure"},
                 {"summary", "A long road."},
                 {"founding", true},
                 {"stats", {{"rating_average", 4.46}, {"rating_count", 2500}, {"installs", 0}}}};
        input.open = [&] { ++opened; };
        CharacterCard* card = quellor::ui::_render_discover_market_card(grid, input, 0, 1);
        // 4.46 is rounded to one decimal, the count gets a thousands separator, and the zero
        // installs are not mentioned.
        QCOMPARE(card->signals_label()->text(), QStringLiteral("\u2605 4.5 (2,500)"));
        QCOMPARE(texts(card->badge_labels()), (QStringList{"FOUNDING"}));
        QCOMPARE(card->hook_label()->text(), QStringLiteral("A long road."));
        QCOMPARE(card->creator_label()->text(), QStringLiteral("by Unknown"));
        // The item has a name, but the initials come from the local character, and there is none
        // yet.
        QCOMPARE(card->portrait()->initials(), QStringLiteral("?"));
        // Without a local character or a toggle callback the card offers neither chat nor group.
        QVERIFY(!card->chat_button());
        QVERIFY(!card->group_box());
        quellor::testing::click(card->name_label());
        QCOMPARE(opened, 1);

        input.local_character = Json{{"id", "x"}, {"name", "Local Wanderer"}, {"hook", "Mine."}};
        input.item["local_preview"] = true;
        // Replaces all the stats, so the rating is gone and the install count is shown in its
        // place.
        input.item["stats"] = Json{{"installs", 1200}};
        bool toggled = false;
        // Flips the flag and returns the new state, which the box must agree with after the click.
        input.group_toggle = [&] { return toggled = !toggled; };
        card = quellor::ui::_render_discover_market_card(grid, input, 1, 0);
        // The item is still marked as founding, but for a local preview these two badges are the
        // ones expected.
        QCOMPARE(texts(card->badge_labels()), (QStringList{"LOCAL PREVIEW", "INSTALLED"}));
        // The local character's own hook wins over the summary of the catalog entry.
        QCOMPARE(card->hook_label()->text(), QStringLiteral("Mine."));
        QCOMPARE(card->signals_label()->text(), QStringLiteral("1,200 installs"));
        QCOMPARE(card->portrait()->initials(), QStringLiteral("LW"));
        card->group_box()->click();
        QVERIFY(toggled && card->group_box()->isChecked());
        // Still one, from the first card: a click on the group box must not open the entry.
        QCOMPARE(opened, 1);
    }
};

QUELLOR_UI_TEST_MAIN(CharactersPageTest)
#include "characters_page_test.moc"
