/*
 * Drives the saved-chats page through the real controller and compares what it shows with what was
 * stored. Conversations go straight into the store through store_conversation, the page is then
 * shown or refreshed, and cards reads the card widgets back into plain values for the tests to
 * compare. Time labels depend on two pieces of process-wide state, the TZ variable and the test
 * clock, so the zone is fixed once before the first test and a clock set by a test is taken off
 * after it. Replaced widgets may still await deletion, so tests flush deletions after a refresh
 * before they read the list again.
 */
#include <algorithm>
#include <ctime>

#include <QLabel>
#include <QTest>

#include "chat/group_snapshot.h"
#include "chat_test_fixture.h"
#include "config/clock.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/pictures.h"

using quellor::config::Json;
using quellor::testing::ChatAppFixture;

namespace {

// timegm reads the fields as UTC whatever the local zone is. tm_year counts from 1900 and tm_mon
// from 0, so utc(2025, 6, 10, 21, 5) stores 125 and 5 for year and month.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return std::chrono::system_clock::from_time_t(timegm(&fields));
}

// A copy by value of what one conversation card shows, so it stays usable after the page has
// thrown its widgets away. badge only says whether a badge label exists, and initials stay empty
// for a card without a picture.
struct Card {
    QString id;
    QString title;
    QString meta;
    bool current = false;
    bool badge = false;
    QString initials;
};

// Reads the cards in the order findChildren returns them, which the tests take as the order on the
// page. The result is empty when the list host has not been built, so callers that expect cards
// should check the size before indexing.
std::vector<Card> cards(ChatAppFixture& f) {
    std::vector<Card> out;
    if (!f.app->chats_page().chats_list_host) {
        return out;
    }
    for (auto* frame :
         f.app->chats_page().chats_list_host->findChildren<quellor::ui::ClickableFrame*>(
             "conversation_card")) {
        // isVisibleTo asks whether the frame would show if root were shown, so cards are found
        // even when root was never put on screen. isVisible would be false for them in that case.
        if (frame->parent() == nullptr || !frame->isVisibleTo(f.root.get())) {
            continue;
        }
        Card card;
        card.id = frame->property("conversation_id").toString();
        card.current = frame->property("current").toBool();
        // The title and meta labels are dereferenced unchecked, so a visible card must have both.
        // The badge and the picture are optional parts.
        card.title = frame->findChild<QLabel*>("conversation_card_title")->text();
        card.meta = frame->findChild<QLabel*>("conversation_card_meta")->text();
        card.badge = frame->findChild<QLabel*>("conversation_card_badge") != nullptr;
        if (auto* picture = frame->findChild<quellor::ui::PictureFrame*>()) {
            card.initials = picture->initials();
        }
        out.push_back(card);
    }
    return out;
}

QString count_text(ChatAppFixture& f) {
    return f.app->chats_page().chats_count_label->text();
}

// A stored conversation as the chat page would create it.
std::string store_conversation(ChatAppFixture& f, const std::string& title,
                               const std::optional<std::string>& character_id,
                               const Json& group = Json()) {
    quellor::store::NewConversation fields;
    fields.title = title;
    fields.character_id = character_id;
    // The default group is a null Json and not an object, so callers that pass none leave
    // conversation_type at its default.
    if (group.is_object()) {
        fields.conversation_type = "group";
        fields.group_snapshot = group;
    }
    const std::string id = f.app->stores().conversations->create_conversation(fields);
    // The single message gives the conversation something to show: the test that opens a card
    // reads it back as the row "T:You:hello".
    f.app->stores().conversations->append_message(id, "user", "hello", std::string("user"),
                                                  std::string("You"));
    return id;
}

}  // namespace

// The saved-chats page on the real controller.
class ChatsPageTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        // Expected labels are written as UTC wall time, so 21:05 UTC has to read 9:05 PM on any
        // machine. Setting the variable is not enough by itself; tzset makes the C library take up
        // the new zone.
        QVERIFY(qputenv("TZ", "UTC0"));
        ::tzset();
    }
    // Qt Test runs this after each test function, also after a failed one, so a clock fixed by one
    // test cannot reach the next.
    void cleanup() { quellor::config::set_clock_for_testing({}); }

    // Lays out the same long title at a narrow and a wide window size and checks that the label
    // takes the room it has and is tall enough for its wrapped text.
    void long_titles_take_the_cards_width_up_to_their_wrap_length() {
        ChatAppFixture f;
        const std::string mara = f.character("Mara")["id"];
        store_conversation(f,
                           "The long way round the lighthouse point, past the wrecks and the "
                           "seal rocks, in the fog before dawn, with the tide against us",
                           mara);
        for (const QSize size : {QSize(980, 650), QSize(1600, 1000)}) {
            // The size is set and root shown first, because the widths measured below come from a
            // finished layout.
            f.root->resize(size);
            f.root->show();
            f.app->show_chats_page();
            // On the second pass a label left from the first size could be the first match of
            // findChild, so pending deletions run before the lookup.
            quellor::testing::flush_deletions();
            auto* title =
                f.app->chats_page().chats_list_host->findChild<QLabel*>("conversation_card_title");
            QVERIFY(title != nullptr);
            // The room between the portrait and the buttons, but never wider than 700 px.
            const int room = std::min(700, title->parentWidget()->width());
            // Two pixels of slack are allowed. With a parent 900 px wide, room is 700 and the
            // title needs at least 698; with a parent of 500 px it needs at least 498.
            QVERIFY2(title->width() >= room - 2, qPrintable(QStringLiteral("%1 px of %2 at %3 px")
                                                                .arg(title->width())
                                                                .arg(room)
                                                                .arg(size.width())));
            // heightForWidth gives the height the wrapped text needs at the label's actual width.
            // A smaller label would cut off its last lines.
            QVERIFY2(title->height() >= title->heightForWidth(title->width()),
                     qPrintable(QStringLiteral("%1 high, needs %2 at %3 wide")
                                    .arg(title->height())
                                    .arg(title->heightForWidth(title->width()))
                                    .arg(title->width())));
        }
    }

    void count_is_singular_for_one_and_plural_otherwise() {
        ChatAppFixture f;
        f.app->show_chats_page();
        // Zero takes the plural form, and the empty box must be there in place of cards.
        QCOMPARE(count_text(f), QStringLiteral("0 conversations"));
        QVERIFY(f.app->chats_page().chats_list_host->findChild<QWidget*>("chats_empty_box"));
        QVERIFY(cards(f).empty());
        const std::string mara = f.character("Mara")["id"];
        store_conversation(f, "First", mara);
        // store_conversation writes past the controller, so the list has to be told to read the
        // store again before the count is compared.
        f.app->refresh_conversation_list();
        quellor::testing::flush_deletions();
        QCOMPARE(count_text(f), QStringLiteral("1 conversation"));
        store_conversation(f, "Second", mara);
        f.app->refresh_conversation_list();
        quellor::testing::flush_deletions();
        QCOMPARE(count_text(f), QStringLiteral("2 conversations"));
        const auto shown = cards(f);
        QCOMPARE(shown.size(), std::size_t{2});
        QCOMPARE(shown[0].title, QStringLiteral("Second"));  // most recently updated first
    }

    void cards_name_their_group_or_character_with_a_time_label() {
        ChatAppFixture f;
        // The clock is fixed before anything is stored, so the update times and the page's idea of
        // today agree on 10 June, 21:05.
        quellor::config::set_clock_for_testing([] { return utc(2025, 6, 10, 21, 5); });
        const Json mara = f.character("Mara Quill");
        const Json gone = f.character("Gone Soon");
        // Five participants are more than a card names: the meta line is expected to list the
        // first three and count the rest, 5 - 3 = 2, as "Ann, Bo, Cy +2". The initials come from
        // the host, Bo, and not from the first participant.
        Json participants = Json::array();
        for (const char* name : {"Ann", "Bo", "Cy", "Di", "Ed"}) {
            participants.push_back(Json{{"key", std::string("local:") + name},
                                        {"source", "local"},
                                        {"source_id", name},
                                        {"name", name},
                                        {"character", Json{{"name", name}}}});
        }
        store_conversation(
            f, "Group night", std::nullopt,
            Json{{"version", 1}, {"host_key", "local:Bo"}, {"participants", participants}});
        store_conversation(f, "With Mara", mara["id"].get<std::string>());
        store_conversation(f, "", gone["id"].get<std::string>());
        // Deleting the character after its conversation was stored leaves a conversation whose
        // character can no longer be looked up. Its card falls back to "Character conversation"
        // and the initials "C", and its empty title to "Untitled conversation".
        f.app->stores().characters->delete_character(gone["id"]);
        f.app->show_chats_page();
        struct Expected {
            QString title;
            QString meta;
            QString initials;
        };
        // The fixed clock gives the three conversations the same time, and they are still expected
        // newest first, in the reverse order of storing.
        const Expected expected[] = {
            {"Untitled conversation", "Character conversation  \u00b7  Today at 9:05 PM", "C"},
            {"With Mara", "Mara Quill  \u00b7  Today at 9:05 PM", "MQ"},
            {"Group night", "Group \u00b7 Ann, Bo, Cy +2  \u00b7  Today at 9:05 PM", "B"},
        };
        const auto shown = cards(f);
        QCOMPARE(shown.size(), std::size_t{3});
        for (std::size_t i = 0; i < shown.size(); ++i) {
            QCOMPARE(shown[i].title, expected[i].title);
            QCOMPARE(shown[i].meta, expected[i].meta);
            QCOMPARE(shown[i].initials, expected[i].initials);
        }
        // Seen a day later the same cards say "Yesterday".
        quellor::config::set_clock_for_testing([] { return utc(2025, 6, 11, 8, 0); });
        // Only 18 hours 55 minutes lie between the stamp and the clock, so "Yesterday" goes by
        // calendar day and not by 24 elapsed hours.
        QCOMPARE(f.app->chats_page()._conversation_updated_label(Json("2025-06-10T13:05:00+00:00")),
                 "Yesterday at 1:05 PM");
    }

    void current_card_is_marked_until_it_is_deleted() {
        ChatAppFixture f;
        const std::string mara = f.character("Mara")["id"];
        store_conversation(f, "Older", mara);
        f.app->start_new_chat(mara);
        // The current conversation is made by sending a message, because that is what makes the
        // controller record a current id; writing to the store would not. The message also becomes
        // the title that the delete question quotes further down.
        QVERIFY(f.send_and_wait(QStringLiteral("Current one")));
        const QString current = QString::fromStdString(*f.state().current_conversation_id);
        f.app->show_chats_page();
        auto shown = cards(f);
        QCOMPARE(shown.size(), std::size_t{2});
        QCOMPARE(shown[0].id, current);
        QVERIFY(shown[0].current && shown[0].badge);
        QVERIFY(!shown[1].current && !shown[1].badge);

        // Declining keeps it; accepting deletes it and forgets it as current.
        quellor::ui::dialogs::script({{false, {}}});
        // Boxes recorded earlier are dropped so that the count below is about this click alone.
        // The answer is scripted before the click because the question is asked and answered
        // during it.
        quellor::ui::dialogs::clear_shown();
        // The first delete button belongs to the current conversation, which was found at the top
        // of the list above.
        auto* remove = f.app->chats_page()
                           .chats_list_host
                           ->findChildren<quellor::ui::RoundedButton*>("conversation_delete_button")
                           .first();
        quellor::testing::click(remove);
        QCOMPARE(quellor::ui::dialogs::shown().size(), std::size_t{1});
        QCOMPARE(quellor::ui::dialogs::shown()[0].title, QStringLiteral("Delete conversation"));
        QCOMPARE(quellor::ui::dialogs::shown()[0].text,
                 QStringLiteral("Delete \"Current one\"?\n\nIt moves to the Trash, where it "
                                "stays for 30 days."));
        QCOMPARE(cards(f).size(), std::size_t{2});
        quellor::ui::dialogs::script({{true, {}}});
        // The accepted case calls the page's method with the id, which asks the same question
        // without going through a button.
        f.app->chats_page().delete_saved_conversation(current.toStdString());
        quellor::testing::flush_deletions();
        shown = cards(f);
        QCOMPARE(shown.size(), std::size_t{1});
        QVERIFY(!shown[0].current && !shown[0].badge);
        // Deleting the current conversation has to clear the controller's state as well as the
        // card; a leftover id would name a conversation that is no longer listed.
        QVERIFY(!f.state().current_conversation_id);
        QVERIFY(f.state().messages.empty());
        QCOMPARE(count_text(f), QStringLiteral("1 conversation"));
    }

    void card_click_opens_the_conversation_and_a_vanished_one_refreshes() {
        ChatAppFixture f;
        const std::string mara = f.character("Mara")["id"];
        const std::string first = store_conversation(f, "First", mara);
        const std::string second = store_conversation(f, "Second", mara);
        f.app->show_chats_page();
        QCOMPARE(f.app->frame().history().entries().back().route,
                 QStringLiteral("show_chats_page"));
        // Deleted behind the page's back: the click only refreshes the list.
        f.app->stores().conversations->delete_conversation(second);
        // The page has not been refreshed since the deletion, so the card of the second
        // conversation is still there to be clicked.
        for (auto* card :
             f.app->chats_page().chats_list_host->findChildren<quellor::ui::ClickableFrame*>(
                 "conversation_card")) {
            if (card->property("conversation_id").toString() == QString::fromStdString(second)) {
                quellor::testing::click(card);
                // The click refreshes the list, so the other pointers collected for this loop may
                // be dead by now and must not be touched.
                break;
            }
        }
        quellor::testing::flush_deletions();
        QCOMPARE(count_text(f), QStringLiteral("1 conversation"));
        QVERIFY(!f.page().chat);

        // Only the first conversation is left after the refresh, so the first open button found is
        // the one on its card.
        auto* open = f.app->chats_page().chats_list_host->findChild<quellor::ui::RoundedButton*>(
            "conversation_open_button");
        QVERIFY(open);
        quellor::testing::click(open);
        QVERIFY(f.page().chat);
        QVERIFY(*f.state().current_conversation_id == first);
        QCOMPARE(f.page().chat_title->text(), QStringLiteral("First"));
        QCOMPARE(f.rows(), QStringList{"T:You:hello"});
        // The newest history entry was show_chats_page before the click; opening a conversation
        // has to add or set the route of the chat screen.
        QCOMPARE(f.app->frame().history().entries().back().route, QStringLiteral("show_main_app"));
    }

    void new_chat_buttons_start_a_fresh_chat() {
        ChatAppFixture f;
        f.character("Nell Harrow");
        f.app->show_chats_page();
        auto* start = f.app->chats_page().chats_list_host->findChild<quellor::ui::RoundedButton*>(
            "chats_start_new_chat_button");
        QVERIFY(start);
        QCOMPARE(start->text(), QStringLiteral("Start New Chat"));
        quellor::testing::click(start);
        QVERIFY(f.page().chat);
        QCOMPARE(f.page().chat_title->text(), QStringLiteral("New Chat"));
        QVERIFY(f.state().current_character["name"] == "Nell Harrow");
        // A fresh chat has a character but no conversation id yet, so opening it leaves no id
        // behind for an empty chat.
        QVERIFY(!f.state().current_conversation_id);
    }
};

// The class with Q_OBJECT is defined in a .cpp, so moc's output for it is included after the
// class; without it the meta-object code would be missing at link time.
QUELLOR_UI_TEST_MAIN(ChatsPageTest)
#include "chats_page_test.moc"
