/*
 * Plays a user at the chat page: a test builds a fixture, puts characters, personas or
 * conversations in its stores, queues replies on its engine, then types, clicks or calls the page.
 * The outcome is read back from up to four places: the widgets, the transcript rows, the stored
 * messages and the requests the engine received. Order matters, since replies and dialog answers
 * are queued before the action that uses them, and anything finished by a worker or a stream has
 * to be awaited before it is checked. Two small guards change process-wide or file-wide state for
 * a scope, one noting file reads on the UI thread and one locking the database.
 */
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <QLabel>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QImage>
#include <QLayout>
#include <QTextDocument>
#include <QtMath>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include "chat_test_fixture.h"
#include "config/constants.h"
#include "online/portrait_cache.h"
#include "store/character_files.h"
#include "store/file_reads.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/pictures.h"
#include "ui/chat/group_selection_tray.h"

using quellor::config::Json;
using quellor::testing::ChatAppFixture;

namespace {

// The separator of carousel titles, as in "1 of 4   ·   Dock". It is a QString so that an
// expression such as "2 of 4" + kDot + "Storm" compiles; two plain literals could not be added.
// The group status line uses a narrower dot and spells it out itself.
const QString kDot = QStringLiteral("   \u00b7   ");

QString carousel_title(ChatAppFixture& f) {
    return f.page().scenario_title_label->text();
}

// isVisibleTo asks whether the frame would show if the root window were shown, so this also works
// in tests that never call show(). A missing frame counts as hidden.
bool carousel_visible(ChatAppFixture& f) {
    return f.page().scenario_frame && f.page().scenario_frame->isVisibleTo(f.root.get());
}

// The rows the transcript must show for what is stored, in the fixture's row form.
QStringList rows_for_store(ChatAppFixture& f, const QString& user, const QString& character) {
    // Only fits a chat with one character: a message whose role is not "user" is given to that
    // character, whatever speaker it was stored with.
    QStringList out;
    for (const Json& m : f.stored()) {
        const bool mine = m["role"] == "user";
        // The + operators bind tighter than <<, so one complete string is appended per message,
        // for example "T:You:one".
        out << QStringLiteral("T:") + (mine ? user : character) + QStringLiteral(":") +
                   QString::fromStdString(m["content"].get<std::string>());
    }
    return out;
}

// qWaitFor keeps the event loop turning while it waits, which lets a worker's result reach the
// page; a plain sleep would block it. The answer is false after 15 seconds and true at once if
// nothing is loading, so callers wrap it in QVERIFY.
bool wait_loaded(ChatAppFixture& f) {
    return QTest::qWaitFor([&] { return !f.page().loading_messages(); }, 15000);
}

// Every file a store reads on the calling (UI) thread while it lives.
class UiThreadReads {
  public:
    // The thread that constructs the object is the one taken for the UI thread, so it has to be
    // created in the test body. The observer keeps a pointer to this object, which is why copying
    // is deleted and the destructor has to take the observer away again.
    UiThreadReads() : ui_(std::this_thread::get_id()) {
        quellor::store::set_file_read_observer([this](const std::filesystem::path& path) {
            // The thread is compared before the lock is taken, so reads on worker threads are
            // neither recorded nor made to wait for each other here.
            if (std::this_thread::get_id() == ui_) {
                const std::lock_guard lock(mutex_);
                paths_ << QString::fromStdString(path.string());
            }
        });
    }
    // Puts in an empty observer and does not restore an earlier one, so the lifetimes of two such
    // objects must not overlap.
    ~UiThreadReads() { quellor::store::set_file_read_observer({}); }
    UiThreadReads(const UiThreadReads&) = delete;
    UiThreadReads& operator=(const UiThreadReads&) = delete;
    // Hands out a copy made under the lock, which stays as it is when later reads are recorded.
    QStringList paths() {
        const std::lock_guard lock(mutex_);
        return paths_;
    }

  private:
    std::thread::id ui_;
    std::mutex mutex_;
    QStringList paths_;
};

// Another program holding the database's write lock until released.
class DatabaseLock {
  public:
    // Opens a connection of its own, because SQLite locks work between connections. BEGIN
    // EXCLUSIVE takes the lock at once instead of at the first write. No busy timeout is set, so
    // if the store is writing at that moment the statement fails rather than waits; held() is then
    // false, and tests check it before relying on the lock.
    explicit DatabaseLock(const std::filesystem::path& path) {
        held_ = sqlite3_open(path.string().c_str(), &db_) == SQLITE_OK &&
                sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // The handle is closed even when the lock was never obtained, because SQLite can hand back a
    // handle from a failed open that still has to be closed; closing a null one does nothing.
    ~DatabaseLock() {
        release();
        sqlite3_close(db_);
    }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    bool held() const { return held_; }
    // Nothing was written in the transaction, so rolling it back only gives up the lock. Clearing
    // held_ makes a second call harmless, which matters because the destructor calls this again
    // after an explicit release.
    void release() {
        if (held_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            held_ = false;
        }
    }

  private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

}  // namespace

// The chat page on the real controller against the fake engine.
class ChatPageTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test runs this once before the other slots, so the zone is fixed before the first fixture
    // exists and times do not depend on the machine. "UTC0" is the POSIX form, a zone name
    // followed by its offset of zero.
    void initTestCase() { QVERIFY(qputenv("TZ", "UTC0")); }

    // Even without scenarios the carousel has one entry, since the open conversation counts as a
    // choice: zero scenarios plus one gives "1 of 1".
    void character_without_scenarios_has_one_open_conversation_choice() {
        ChatAppFixture f;
        const Json mara = f.character("Mara Quill");
        f.app->start_new_chat(mara["id"].get<std::string>());
        f.root->show();
        QCOMPARE(f.page().chat_title->text(), QStringLiteral("New Chat"));
        QCOMPARE(f.page().character_status->text(), QStringLiteral("Mara Quill"));
        QCOMPARE(carousel_title(f), QStringLiteral("1 of 1") + kDot + "Open conversation");
        QVERIFY(carousel_visible(f));
        // With a single choice a step either way would land on the same entry, so both arrows are
        // off although the carousel itself is visible.
        QVERIFY(f.page().scenario_prev_button->disabled());
        QVERIFY(f.page().scenario_next_button->disabled());
        // Fixture rows begin with "N:" for a notice and "T:" for a turn; a turn also carries its
        // speaker's name before the text.
        QCOMPARE(f.rows(), QStringList{"N:Mara Quill is ready when you are."});
        // The character is remembered as soon as the chat is started; no message has been sent
        // here.
        QVERIFY(f.app->settings().value("last_chat_character_id", "") == mara["id"]);
    }

    // Three scenarios plus the open conversation make four choices, with the open conversation
    // last. Four presses of next go 2, 3, 4 and back to 1; previous then wraps from 1 to 4.
    void four_choices_cycle_around_both_ends() {
        ChatAppFixture f;
        const Json mara = f.character(
            "Mara", {{"scenarios", Json::array({ChatAppFixture::scenario("s1", "Dock"),
                                                ChatAppFixture::scenario("s2", "Storm"),
                                                ChatAppFixture::scenario("s3", "Market")})}});
        f.app->start_new_chat(mara["id"].get<std::string>());
        QCOMPARE(carousel_title(f), QStringLiteral("1 of 4") + kDot + "Dock");
        QVERIFY(!f.page().scenario_next_button->disabled());
        const QStringList expected{"2 of 4" + kDot + "Storm", "3 of 4" + kDot + "Market",
                                   "4 of 4" + kDot + "Open conversation", "1 of 4" + kDot + "Dock"};
        for (const QString& title : expected) {
            quellor::testing::click(f.page().scenario_next_button.data());
            QCOMPARE(carousel_title(f), title);
        }
        quellor::testing::click(f.page().scenario_prev_button.data());
        QCOMPARE(carousel_title(f), "4 of 4" + kDot + "Open conversation");
        // The open conversation has no scenario record behind it: the state holds null for it, so
        // code that reads the scenario's id has to test for that first.
        QVERIFY(f.state().current_scenario.is_null());
        quellor::testing::click(f.page().scenario_prev_button.data());
        QVERIFY(f.state().current_scenario["id"] == "s3");
    }

    // Both characters get scenarios with the same ids on purpose. If the choice were remembered by
    // scenario id or globally, Bo would open on s2 after Mara was moved there; he has to open on
    // s1, and Mara has to return to s2.
    void scenario_choice_is_remembered_per_character() {
        ChatAppFixture f;
        const Json scenarios = Json::array(
            {ChatAppFixture::scenario("s1", "Dock"), ChatAppFixture::scenario("s2", "Storm")});
        const std::string mara = f.character("Mara", {{"scenarios", scenarios}})["id"];
        const std::string bo = f.character("Bo", {{"scenarios", scenarios}})["id"];
        f.app->start_new_chat(mara);
        f.page().cycle_scenario(1);
        QVERIFY(f.state().current_scenario["id"] == "s2");
        f.app->start_new_chat(bo);
        QVERIFY(f.state().current_scenario["id"] == "s1");
        f.app->start_new_chat(mara);
        QVERIFY(f.state().current_scenario["id"] == "s2");
        // Two scenarios and the open conversation give three choices, so s2 is "2 of 3".
        QCOMPARE(carousel_title(f), "2 of 3" + kDot + "Storm");
    }

    // Follows a scenario from preview to conversation. Before the first send, the setup and the
    // opening message are only shown and no conversation exists. The first send stores the
    // opening, the user's words and the reply, but not the setup, and from then on the scenario
    // can no longer be changed.
    void setup_notice_is_shown_never_stored_and_the_carousel_hides_for_good() {
        ChatAppFixture f;
        f.engine.queue_chat(ChatAppFixture::reply({"Aye", ", captain."}));
        const Json mara = f.character(
            "Mara",
            {{"scenarios", Json::array({ChatAppFixture::scenario(
                               "s1", "Dock", "Night at the\n  harbour.", "Welcome aboard.")})}});
        f.app->start_new_chat(mara["id"].get<std::string>());
        f.root->show();
        // The setup was given with a line break and two spaces after "the"; the notice shows that
        // run of white space as a single space.
        QCOMPARE(f.rows(), (QStringList{"N:Night at the harbour.", "T:Mara:Welcome aboard."}));
        QVERIFY(f.stored().empty());
        QVERIFY(!f.state().current_conversation_id);
        QVERIFY(carousel_visible(f));

        QVERIFY(f.send_and_wait(QStringLiteral("Hello there")));
        const auto stored = f.stored();
        // The opening message is stored together with the first turn, ahead of the user's words,
        // which gives three messages rather than two.
        QCOMPARE(stored.size(), std::size_t{3});
        QVERIFY(stored[0]["content"] == "Welcome aboard.");
        QVERIFY(stored[1]["content"] == "Hello there");
        QVERIFY(stored[2]["content"] == "Aye, captain.");
        for (const Json& message : stored) {
            // The word "harbour" appears only in the setup text, so finding it in a stored message
            // would mean the notice had leaked into the history.
            QVERIFY(message["content"].get<std::string>().find("harbour") == std::string::npos);
        }
        QVERIFY(!carousel_visible(f));
        f.page().cycle_scenario(1);  // ignored once the conversation exists
        QVERIFY(f.state().current_scenario["id"] == "s1");
        QVERIFY(!carousel_visible(f));
        // The title comes from the user's first message, not from the opening that is stored
        // before it.
        QCOMPARE(f.page().chat_title->text(), QStringLiteral("Hello there"));
    }

    // Placeholders are filled in for what is shown, stored and sent, while the character record
    // keeps them, so the same card can still greet another persona by name. Text typed by the user
    // is not expanded.
    void card_placeholders_are_filled_in_where_the_chat_shows_them() {
        ChatAppFixture f;
        const Json ada = f.app->stores().personas->save_persona({{"name", "Ada"}});
        // The default persona has to be set before the chat is started, because the opening shown
        // right afterwards already contains her name.
        f.app->settings()["default_persona_id"] = ada["id"];
        const Json wren = quellor::store::import_character_file(
            *f.app->stores().characters,
            std::filesystem::path(QUELLOR_FIXTURES_DIR) / "cards" / "macros_lorebook.json");
        f.app->start_new_chat(wren["id"].get<std::string>());
        f.root->show();
        QCOMPARE(f.rows(), (QStringList{"N:Ada arrives at Wren's lighthouse.",
                                        "T:Wren:*Wren waves.* Hello Ada!"}));
        QCOMPARE(f.page().scenario_setup_label->text(),
                 QStringLiteral("Ada arrives at Wren's lighthouse."));

        f.engine.queue_chat(ChatAppFixture::reply({"Welcome."}));
        QVERIFY(f.send_and_wait(QStringLiteral("Hello {{char}}")));
        const auto stored = f.stored();
        QCOMPARE(stored.size(), std::size_t{3});
        QVERIFY(stored[0]["content"] == "*Wren waves.* Hello Ada!");
        QVERIFY(stored[1]["content"] == "Hello {{char}}");  // the user's words stay theirs
        const auto requests = f.engine.chat_requests();
        QVERIFY(!requests.empty());
        // The engine has to receive the same filled-in opening that the transcript shows. It is
        // the second entry of the request's messages, hence index 1.
        QVERIFY(requests.back()["messages"][1]["content"] == "*Wren waves.* Hello Ada!");
        // The character keeps its placeholders.
        const auto kept = f.app->stores().characters->get_character(wren["id"].get<std::string>());
        QVERIFY((*kept)["scenarios"][0]["opening_message"] == "*{{char}} waves.* Hello {{user}}!");
    }

    // Covers one turn twice: first stopped halfway, then retried to the end. The stop leaves one
    // stored message, the user's; the retry answers that message without storing it again, so the
    // conversation ends with two.
    void full_turn_streams_into_the_transcript_and_is_stored() {
        ChatAppFixture f;
        // The second fragment waits until the engine stops, so the first one is seen alone.
        f.engine.queue_chat(
            ChatAppFixture::reply({"One", " two"}, std::chrono::milliseconds(60000)));
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        // The spaces around the text are trimmed before it is sent; the row and the stored message
        // hold "Count for me".
        f.type(QStringLiteral("  Count for me  "));
        f.press_enter();
        // Checked straight after the key press, with no wait in between, so the page has to change
        // its button and open the streaming turn within the key handler itself.
        QCOMPARE(f.page().send_button->text(), QStringLiteral("Thinking\u2026"));
        QVERIFY(f.page().send_button->disabled());
        QVERIFY(f.transcript()->has_streaming_turn());
        // The second fragment is held back for 60 seconds and this wait gives up after 10, so "
        // two" cannot arrive early and blur the check.
        QVERIFY(QTest::qWaitFor(
            [&] { return f.transcript()->streaming_text() == QLatin1String("One"); }, 10000));
        QCOMPARE(f.rows(), (QStringList{"T:You:Count for me", "T:Mara:One"}));
        // While a reply is coming only stopping makes sense: retry and write-as-user are off, and
        // they would otherwise start a second request beside the first.
        QVERIFY(!f.page().chat_history_stop_button->disabled());
        QVERIFY(f.page().chat_history_retry_button->disabled());
        QVERIFY(f.page().chat_write_as_user_button->disabled());
        // Stop drops the partial reply and keeps the user's message.
        quellor::testing::click(f.page().chat_history_stop_button.data());
        QCOMPARE(f.rows(), QStringList{"T:You:Count for me"});
        QCOMPARE(f.stored().size(), std::size_t{1});

        // A whole reply is stored and replaces the streaming turn.
        f.engine.queue_chat(ChatAppFixture::reply({"One", " two", " three"}));
        quellor::testing::click(f.page().chat_history_retry_button.data());
        QCOMPARE(f.page().send_button->text(), QStringLiteral("Thinking\u2026"));
        QVERIFY(f.wait_idle());
        QCOMPARE(f.page().send_button->text(), QStringLiteral("Send"));
        QVERIFY(!f.page().send_button->disabled());
        QVERIFY(!f.transcript()->has_streaming_turn());
        QCOMPARE(f.rows(), (QStringList{"T:You:Count for me", "T:Mara:One two three"}));
        const auto stored = f.stored();
        QCOMPARE(stored.size(), std::size_t{2});
        QVERIFY(stored[1]["content"] == "One two three");
        // The row of the finished reply has to carry the id of the stored message, because retry,
        // edit and delete address messages by that id.
        QVERIFY(f.transcript()->row_at(1)->message_id == stored[1]["id"].get<std::int64_t>());
        QCOMPARE(f.page().entry->toPlainText(), QString());
        QVERIFY(f.page().chat_history_stop_button->disabled());
        QVERIFY(!f.page().chat_history_retry_button->disabled());
    }

    // White space alone sends nothing and creates no conversation. Shift+Enter puts a line break
    // into the text, and plain Enter then sends both lines as one message.
    void enter_sends_and_shift_enter_adds_a_line() {
        ChatAppFixture f;
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        f.type(QStringLiteral("   "));
        f.press_enter();
        QVERIFY(!f.page().generating());
        QVERIFY(!f.state().current_conversation_id);

        f.type(QStringLiteral("first line"));
        // The cursor is moved to the end so that the line break and the second line follow the
        // first one wherever the cursor stood after typing.
        f.page().entry->moveCursor(QTextCursor::End);
        f.press_enter(Qt::ShiftModifier);
        QTest::keyClicks(f.page().entry.data(), QStringLiteral("second"));
        QCOMPARE(f.page().entry->toPlainText(), QStringLiteral("first line\nsecond"));
        QVERIFY(!f.state().current_conversation_id);

        f.press_enter();
        QVERIFY(f.wait_idle());
        QVERIFY(f.stored().front()["content"] == "first line\nsecond");
    }

    // The button's wording tells two kinds of generation apart: "Thinking…" for a reply and
    // "Writing…" when the user's own message is being written. Both are stopped before any text
    // has arrived, so the page has to return to the state it had before.
    void send_button_says_thinking_or_writing_and_escape_stops() {
        ChatAppFixture f;
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        f.engine.queue_chat(ChatAppFixture::silent_reply());
        f.type(QStringLiteral("Hello"));
        f.press_enter();
        QCOMPARE(f.page().send_button->text(), QStringLiteral("Thinking\u2026"));
        // Waits until the request has reached the engine; otherwise Escape could arrive before
        // there was anything running to stop.
        QVERIFY(f.engine.wait_for_chat_requests(1, std::chrono::seconds(10)));
        QTest::keyClick(f.page().entry.data(), Qt::Key_Escape);
        QVERIFY(!f.page().generating());
        QCOMPARE(f.page().send_button->text(), QStringLiteral("Send"));
        QCOMPARE(f.rows(), QStringList{"T:You:Hello"});

        f.engine.queue_chat(ChatAppFixture::silent_reply());
        f.type(QStringLiteral("unsent words"));
        // The answer is queued before the click because the question is asked while the click is
        // being handled. True stands for agreeing.
        quellor::ui::dialogs::script({{true, {}}});  // replace the unsent text
        quellor::testing::click(f.page().chat_write_as_user_button.data());
        QCOMPARE(f.page().send_button->text(), QStringLiteral("Writing\u2026"));
        QVERIFY(f.page().entry->isReadOnly());
        QVERIFY(f.page().chat_write_as_user_button->disabled());
        quellor::testing::click(f.page().chat_history_stop_button.data());
        // Agreeing to replace the draft does not lose it: when the writing is stopped with nothing
        // produced, the earlier words come back and the field can be edited again.
        QCOMPARE(f.page().entry->toPlainText(), QStringLiteral("unsent words"));
        QVERIFY(!f.page().entry->isReadOnly());
        QCOMPARE(f.page().send_button->text(), QStringLiteral("Send"));
    }

    // Starts by emptying the character library, as the page must cope with having nobody to talk
    // to: a notice, no carousel, and a send that asks for a character instead of creating a
    // conversation.
    void speakers_without_persona_or_character_are_you_and_assistant() {
        ChatAppFixture f;
        for (const Json& character : f.app->stores().characters->list_characters()) {
            f.app->stores().characters->delete_character(character["id"]);
        }
        f.app->show_main_app();  // an empty library: no character
        struct Case {
            Json message;
            QString speaker;
            QString initials;
        };
        // A stored speaker name wins over the role, and a missing role counts as the assistant.
        // Initials are taken from a name's words, so "Ada Byron" gives "AB", but the nameless
        // assistant gets "AI" and not "A".
        const Case cases[] = {
            {Json{{"role", "user"}, {"content", "hi"}}, "You", "Y"},
            {Json{{"role", "assistant"}, {"content", "hi"}}, "Assistant", "AI"},
            {Json{{"content", "no role"}}, "Assistant", "AI"},
            {Json{{"role", "user"}, {"speaker_name", "Ada Byron"}}, "Ada Byron", "AB"},
        };
        for (const Case& c : cases) {
            const std::string speaker = f.page()._message_speaker(c.message);
            QCOMPARE(QString::fromStdString(speaker), c.speaker);
            // Uses the same fallback as the third case expects of the page, so a message without a
            // role is looked up as an assistant's.
            const std::string role = c.message.value("role", "assistant");
            QCOMPARE(f.page()._speaker_portrait_info(speaker, role).initials, c.initials);
        }
        QCOMPARE(f.rows(), QStringList{"N:Choose a Character to begin."});
        QCOMPARE(f.page().character_status->text(), QStringLiteral("Choose a Character"));
        QVERIFY(!carousel_visible(f));
        // Sending without a character opens the selector instead.
        f.type(QStringLiteral("Hello"));
        f.press_enter();
        QVERIFY(f.page().character_selector() != nullptr);
        QVERIFY(!f.state().current_conversation_id);
    }

    // The number of cards is compared with the store rather than with two, because the library may
    // hold characters besides the ones made here.
    void selector_card_starts_a_chat_with_that_character() {
        ChatAppFixture f;
        f.character("Ann");
        const Json bo = f.character("Bo");
        f.app->show_main_app();
        f.page().open_chat_character_selector();
        QDialog* selector = f.page().character_selector();
        QVERIFY(selector != nullptr);
        QCOMPARE(selector->windowTitle(), QStringLiteral("Choose a Character"));
        const auto cards =
            selector->findChildren<quellor::ui::ClickableFrame*>("character_selector_card");
        QCOMPARE(static_cast<std::size_t>(cards.size()),
                 f.app->stores().characters->list_characters().size());
        for (auto* card : cards) {
            // The cards share one object name, so the character is recognised by the accessible
            // name, the one a screen reader would speak.
            if (card->accessibleName() == QLatin1String("Bo")) {
                quellor::testing::click(card);
            }
        }
        QVERIFY(f.state().current_character["id"] == bo["id"]);
        QVERIFY(f.app->settings().value("last_chat_character_id", "") == bo["id"]);
    }

    // Asking for a conversation that no longer exists must not leave the page empty; it falls back
    // to the latest one, here "newer" rather than "older".
    void deleted_conversation_id_shows_the_most_recent_one() {
        ChatAppFixture f;
        const std::string mara = f.character("Mara")["id"];
        f.app->start_new_chat(mara);
        QVERIFY(f.send_and_wait(QStringLiteral("older")));
        f.app->start_new_chat(mara);
        QVERIFY(f.send_and_wait(QStringLiteral("newer")));
        // Copies the id out of the state, since the next call may replace what the state holds.
        const std::string newer = *f.state().current_conversation_id;
        f.app->show_main_app({{"conversation_id", "deleted-id"}});
        QVERIFY(*f.state().current_conversation_id == newer);
        QCOMPARE(f.page().chat_title->text(), QStringLiteral("newer"));
        QVERIFY(!carousel_visible(f));
    }

    // The persona of a stored conversation is looked for in three steps: by its id, then by the
    // name in the conversation's snapshot if exactly one persona has that name, and finally the
    // snapshot alone. The test removes the ground from under one step after another.
    void stored_persona_is_found_by_id_then_by_unique_name() {
        ChatAppFixture f;
        const Json ada = f.app->stores().personas->save_persona({{"name", "Ada"}});
        f.app->settings()["default_persona_id"] = ada["id"];
        const std::string mara = f.character("Mara")["id"];
        f.app->start_new_chat(mara);
        QVERIFY(f.send_and_wait(QStringLiteral("hi")));
        const std::string conversation = *f.state().current_conversation_id;
        QCOMPARE(f.rows().first(), QStringLiteral("T:Ada:hi"));

        // Renamed in the store: still found by its id.
        Json renamed = ada;
        renamed["name"] = "Ada King";
        f.app->stores().personas->save_persona(renamed);
        f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        QVERIFY(f.state().current_persona["id"] == ada["id"]);
        // The "_folder" entry is what tells the two sources apart: a persona read from the store
        // has it, the bare snapshot does not.
        QVERIFY(f.state().current_persona.contains("_folder"));

        // Gone: the one local persona with the snapshot's name stands in.
        f.app->stores().personas->delete_persona(ada["id"]);
        // The new persona has another id but the name "Ada". The snapshot was taken before the
        // renaming, so that is the name searched for, not "Ada King".
        const Json twin = f.app->stores().personas->save_persona({{"name", "Ada"}});
        f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        QVERIFY(wait_loaded(f));  // a match by name reads the persona folders on a worker
        QVERIFY(f.state().current_persona["id"] == twin["id"]);
        // A second persona called "Ada" makes the name ambiguous. Picking either could be wrong,
        // so the page keeps the snapshot, which still has the deleted persona's id.
        f.app->stores().personas->save_persona({{"name", "Ada"}});
        f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        QVERIFY(wait_loaded(f));
        QVERIFY(f.state().current_persona["id"] == ada["id"]);  // ambiguous: the snapshot alone
        QVERIFY(!f.state().current_persona.contains("_folder"));
    }

    // While a reply is running, five ways of leaving the chat or changing its history are tried.
    // Each one must show exactly one refusal and leave the page, the navigation history and the
    // buttons as they were.
    void response_in_progress_refuses_and_leaves_buttons_unchanged() {
        ChatAppFixture f;
        const std::string mara = f.character("Mara")["id"];
        f.app->start_new_chat(mara);
        QVERIFY(f.send_and_wait(QStringLiteral("first")));
        f.engine.queue_chat(ChatAppFixture::silent_reply());
        f.type(QStringLiteral("second"));
        f.press_enter();
        // The count covers the whole life of the engine: the first turn made request one, so the
        // running reply is request two.
        QVERIFY(f.engine.wait_for_chat_requests(2, std::chrono::seconds(10)));
        const bool back = !f.app->frame().back_button()->disabled();
        const bool forward = !f.app->frame().forward_button()->disabled();
        const auto entries = f.app->frame().history().entries().size();
        // A QPointer becomes null when its widget is destroyed, so testing it later shows whether
        // the page was torn down or rebuilt, even if a new page looks the same.
        QPointer<QWidget> page = f.page().chat.data();

        struct Case {
            std::function<void()> action;
            QString text;
        };
        const std::int64_t first_id = f.stored().front()["id"];
        const Case cases[] = {
            {[&] { quellor::testing::click(f.app->frame().nav_buttons().at("Chats").data()); },
             "Wait for the response to finish, or press Stop before leaving this chat."},
            {[&] {
                 f.app->chats_page().open_saved_conversation(*f.state().current_conversation_id);
             },
             "Wait for the current response to finish before switching chats."},
            {[&] { f.page().retry_message(first_id); },
             "Wait for the current response to finish before changing history."},
            {[&] { f.page().edit_message(first_id); },
             "Wait for the current response to finish before changing history."},
            {[&] { f.page().delete_message_from_here(first_id); },
             "Wait for the current response to finish before changing history."},
        };
        for (const Case& c : cases) {
            // The list of shown dialogs is cleared before each action, so the size of one checked
            // below belongs to this case alone.
            quellor::ui::dialogs::clear_shown();
            c.action();
            QCOMPARE(quellor::ui::dialogs::shown().size(), std::size_t{1});
            QCOMPARE(quellor::ui::dialogs::shown()[0].title,
                     QStringLiteral("Response in progress"));
            QCOMPARE(quellor::ui::dialogs::shown()[0].text, c.text);
            QVERIFY(page);  // still on the chat page
            QCOMPARE(f.app->frame().history().entries().size(), entries);
            QCOMPARE(!f.app->frame().back_button()->disabled(), back);
            QCOMPARE(!f.app->frame().forward_button()->disabled(), forward);
            QVERIFY(f.page().chat_history_back_button->disabled());
            QVERIFY(f.page().chat_history_retry_button->disabled());
            QVERIFY(f.page().chat_history_edit_button->disabled());
            QVERIFY(!f.page().chat_history_stop_button->disabled());
        }
        // The first turn stored two messages and the running one has stored only the user's, which
        // makes three; the refused actions removed none of them.
        QCOMPARE(f.stored().size(), std::size_t{3});
    }

    // The send has to store the user's message before the reply may start. The first lock is let
    // go in time, so the same send then completes; the second is held until the store gives up, so
    // the send has to be undone.
    void send_waits_off_the_ui_thread_while_another_program_locks_the_database() {
        ChatAppFixture f;
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        f.root->show();
        f.engine.queue_chat(ChatAppFixture::reply({"Here ", "now."}));
        quellor::ui::RoundedButton* send = f.page().send_button;
        QPlainTextEdit* entry = f.page().entry;
        // The keys below go straight to the field, and they are only of use if it is shown and
        // accepts input.
        QVERIFY(entry->isVisible() && entry->isEnabled());
        const auto db = f.app->stores().conversations->db_path();
        {
            // The lock lives in a block of its own, so its destructor frees the database at the
            // closing brace and the waiting write can go through.
            DatabaseLock lock(db);
            QVERIFY(lock.held());
            f.type(QStringLiteral("Are you there?"));
            QTest::keyClick(entry, Qt::Key_Return);
            // The window waits for the write without freezing, and shows that it waits.
            QCOMPARE(send->text(), QStringLiteral("Saving\u2026"));
            QVERIFY(send->disabled());
            QVERIFY(entry->isReadOnly());
            // The text stays in the field until the write has succeeded. It is read-only
            // meanwhile, so what comes back after a failure is exactly what was to be sent.
            QCOMPARE(entry->toPlainText(), QStringLiteral("Are you there?"));
            bool ticked = false;
            // A zero timer fires only when the event loop gets its turn, so its tick shows that
            // the UI thread is not stuck in the database call. The button still says "Saving…"
            // afterwards, so the tick came while the write was pending.
            QTimer::singleShot(0, f.root.get(), [&] { ticked = true; });
            QVERIFY(QTest::qWaitFor([&] { return ticked; }, 5000));
            QCOMPARE(send->text(), QStringLiteral("Saving\u2026"));
            QVERIFY(f.app->stores().conversations->list_conversations().empty());
        }
        QVERIFY(f.wait_idle());
        QCOMPARE(f.rows(), (QStringList{"T:You:Are you there?", "T:Mara:Here now."}));
        QCOMPARE(f.stored().size(), std::size_t{2});
        QCOMPARE(entry->toPlainText(), QString());

        // Held past the store's patience, the write fails: the text comes back, nothing starts.
        DatabaseLock lock(db);
        QVERIFY(lock.held());
        f.type(QStringLiteral("Still there?"));
        QTest::keyClick(entry, Qt::Key_Return);
        QCOMPARE(send->text(), QStringLiteral("Saving\u2026"));
        // The limit of 60 seconds only has to be longer than the time the store keeps trying; the
        // wait ends as soon as the page gives up.
        QVERIFY(QTest::qWaitFor([&] { return !f.page().generating(); }, 60000));
        QCOMPARE(f.shown_titles().last(), QStringLiteral("Could not send message"));
        // The user is told in plain words; the text of the failed SQL statement must not show
        // through.
        QVERIFY(!quellor::ui::dialogs::shown().back().text.contains(QStringLiteral("INSERT")));
        QCOMPARE(entry->toPlainText(), QStringLiteral("Still there?"));
        QVERIFY(!entry->isReadOnly());
        QCOMPARE(send->text(), QStringLiteral("Send"));
        QVERIFY(!send->disabled());
        // The one request belongs to the first turn. A message that could not be stored must not
        // be sent to the engine either.
        QCOMPARE(f.engine.chat_requests().size(), std::size_t{1});
        lock.release();
        QCOMPARE(f.stored().size(), std::size_t{2});
    }

    // An edit cuts off whatever followed the message, so the editor says how many messages will
    // go. With three stored, editing index 0 removes two, index 1 removes one and index 2 none.
    // The user's messages can be saved with or without a new reply; the character's have a single
    // save button.
    void editor_warns_about_later_messages() {
        ChatAppFixture f;
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        f.engine.queue_chat(ChatAppFixture::reply({"Reply one"}));
        QVERIFY(f.send_and_wait(QStringLiteral("Question one")));
        // A stopped reply leaves the user's turn last: you, Mara, you.
        f.engine.queue_chat(ChatAppFixture::silent_reply());
        f.type(QStringLiteral("Question two"));
        f.press_enter();
        QVERIFY(f.engine.wait_for_chat_requests(2, std::chrono::seconds(10)));
        f.page().stop_generation();
        const auto stored = f.stored();
        QCOMPARE(stored.size(), std::size_t{3});
        struct Case {
            std::size_t index;
            QString speaker_line;
            QString warning;  // empty: none shown
            QStringList buttons;
        };
        const Case cases[] = {
            {0,
             "Your message",
             "Saving this edit will remove 2 later messages, because they were based on the old "
             "conversation history.",
             {"message_editor_save_regenerate", "message_editor_save_only"}},
            {1,
             "Mara's message",
             "Saving this edit will remove 1 later message, because they were based on the old "
             "conversation history.",
             {"message_editor_save"}},
            {2, "Your message", "", {"message_editor_save_regenerate", "message_editor_save_only"}},
        };
        for (const Case& c : cases) {
            f.page().edit_message(stored[c.index]["id"]);
            // Closed dialogs are deleted later by the event loop. Running those deletions now
            // keeps the editor of the previous case from being mistaken for the new one.
            quellor::testing::flush_deletions();
            QDialog* editor = f.page().message_editor();
            QVERIFY(editor != nullptr);
            QCOMPARE(editor->windowTitle(), QStringLiteral("Edit Message"));
            QCOMPARE(editor->findChild<QLabel*>("message_editor_speaker")->text(), c.speaker_line);
            auto* warning = editor->findChild<QLabel*>("message_editor_warning");
            // When nothing follows the message there may be no warning label at all, so a missing
            // label is compared as an empty text.
            QCOMPARE(warning ? warning->text() : QString(), c.warning);
            QStringList buttons;
            for (const char* name : {"message_editor_save_regenerate", "message_editor_save_only",
                                     "message_editor_save"}) {
                if (editor->findChild<quellor::ui::RoundedButton*>(name)) {
                    buttons << name;
                }
            }
            QCOMPARE(buttons, c.buttons);
            auto* text = editor->findChild<QPlainTextEdit*>("message_editor_text");
            QCOMPARE(text->toPlainText(),
                     QString::fromStdString(stored[c.index]["content"].get<std::string>()));
            // Twelve lines of text fit even at the window's smallest size.
            QVERIFY(editor->minimumWidth() >= 560 && editor->minimumHeight() >= 360);
            // Shrinks the editor to its smallest size and has the layout placed right away;
            // otherwise the text field would still have its old height when it is measured.
            editor->resize(editor->minimumSize());
            editor->layout()->activate();
            // Takes the top and bottom margins off the visible height and divides by the line
            // spacing; whole-number division drops a line that is cut off. With a height of 200,
            // margins of 4 and a spacing of 16, that is (200 - 8) / 16 = 12 lines.
            const int lines =
                (text->viewport()->height() - qCeil(2 * text->document()->documentMargin())) /
                QFontMetrics(text->font()).lineSpacing();
            QVERIFY2(lines >= 12, qPrintable(QString::number(lines)));
        }

        // An empty edit is refused and the window stays; "Save" stores, truncates and closes.
        f.page().edit_message(stored[1]["id"]);
        quellor::testing::flush_deletions();
        // Held by QPointer so that the checks below can tell an editor that stayed open from one
        // that closed and was deleted.
        QPointer<QDialog> editor = f.page().message_editor();
        auto* field = editor->findChild<QPlainTextEdit*>("message_editor_text");
        auto* save = editor->findChild<quellor::ui::RoundedButton*>("message_editor_save");
        field->setPlainText(QStringLiteral("   "));
        quellor::testing::click(save);
        QCOMPARE(f.shown_titles().last(), QStringLiteral("Message required"));
        QVERIFY(editor && editor->isVisible());
        field->setPlainText(QStringLiteral("Edited reply"));
        quellor::testing::click(save);
        quellor::testing::flush_deletions();
        QVERIFY(!editor);
        // Saving index 1 removes the question after it, so three messages become two, and the
        // edited reply is the last.
        QCOMPARE(f.stored().size(), std::size_t{2});
        QVERIFY(f.stored().back()["content"] == "Edited reply");
        QCOMPARE(f.rows().last(), QStringLiteral("T:Mara:Edited reply"));
    }

    // The edited message can disappear while its editor is open. Saving then has nowhere to go, so
    // the page must say so, leave the editor and its text in place, and neither store anything nor
    // ask the engine for a reply.
    void saving_an_edit_of_a_removed_message_keeps_the_text_and_starts_nothing() {
        struct Case {
            const char* name;
            int removed_before_editing;  // presses of ↶ before ✎
            const char* save_button;
        };
        // With no press beforehand, the edit button opens the reply. With one press the reply is
        // already gone and the button opens the question, whose save would also start a new reply;
        // this checks that it does not.
        const Case cases[] = {
            {"the reply removed", 0, "message_editor_save"},
            {"the question removed", 1, "message_editor_save_regenerate"},
        };
        for (const Case& c : cases) {
            ChatAppFixture f;
            f.root->show();
            f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
            QVERIFY(f.send_and_wait(QStringLiteral("Question")));
            // QVERIFY returns from the function it stands in, here the lambda. A failed check
            // marks the test as failed, but the loop body goes on after the call.
            const auto press = [&](quellor::ui::RoundedButton* button) {
                QVERIFY(button && button->isVisible() && !button->disabled());
                quellor::testing::click(button);
            };
            for (int i = 0; i < c.removed_before_editing; ++i) {
                press(f.page().chat_history_back_button);
            }
            press(f.page().chat_history_edit_button);
            quellor::testing::flush_deletions();
            QPointer<QDialog> editor = f.page().message_editor();
            QVERIFY2(editor, c.name);
            // The editor is not modal: ↶ removes its message while it stays open.
            press(f.page().chat_history_back_button);
            auto* field = editor->findChild<QPlainTextEdit*>("message_editor_text");
            field->setPlainText(QStringLiteral("words worth keeping"));
            // Taken after the message was removed and before the save, so the comparison below
            // sees only what the save itself changed.
            const auto stored = f.stored();
            const auto requests = f.engine.chat_requests().size();
            press(editor->findChild<quellor::ui::RoundedButton*>(c.save_button));
            quellor::testing::flush_deletions();
            QVERIFY2(f.shown_titles().contains(QStringLiteral("Message removed")), c.name);
            QVERIFY2(editor && editor->isVisible(), c.name);
            QCOMPARE(field->toPlainText(), QStringLiteral("words worth keeping"));
            QVERIFY2(!f.page().generating(), c.name);
            QCOMPARE(f.engine.chat_requests().size(), requests);
            QVERIFY2(f.stored() == stored, c.name);
        }
    }

    // The question has to name what will be lost. With four stored messages, index 3 has nothing
    // after it and gets the short form, index 2 has one later message and index 0 has three.
    void delete_asks_with_the_speaker_and_the_later_count() {
        ChatAppFixture f;
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        QVERIFY(f.send_and_wait(QStringLiteral("one")));
        QVERIFY(f.send_and_wait(QStringLiteral("two")));
        const auto stored = f.stored();  // you, Mara, you, Mara
        struct Case {
            std::size_t index;
            QString question;
        };
        const Case cases[] = {
            {3, "Delete this message from Mara?\n\nThis cannot be undone."},
            {2,
             "Delete this You message and the 1 later message?\n\nEverything after this point "
             "depends on the history being removed.\n\nThis cannot be undone."},
            {0,
             "Delete this You message and the 3 later messages?\n\nEverything after this point "
             "depends on the history being removed.\n\nThis cannot be undone."},
        };
        for (const Case& c : cases) {
            quellor::ui::dialogs::clear_shown();
            // The queued refusal has to leave the history alone, so all three questions are asked
            // about the same four messages.
            quellor::ui::dialogs::script({{false, {}}});
            f.page().delete_message_from_here(stored[c.index]["id"]);
            QCOMPARE(quellor::ui::dialogs::shown().size(), std::size_t{1});
            QCOMPARE(quellor::ui::dialogs::shown()[0].title, QStringLiteral("Delete message"));
            QCOMPARE(quellor::ui::dialogs::shown()[0].text, c.question);
            QCOMPARE(f.stored().size(), std::size_t{4});
        }
        quellor::ui::dialogs::script({{true, {}}});
        // Deleting from index 2 also removes index 3, so two messages and two rows are left.
        f.page().delete_message_from_here(stored[2]["id"]);
        QCOMPARE(f.stored().size(), std::size_t{2});
        QCOMPARE(f.rows().size(), 2);
    }

    // A group needs at least two members and takes at most eight. The tray stays hidden while it
    // is empty, keeps its start button off with one member, and turns the ninth away with a
    // message.
    void tray_starts_at_two_and_refuses_a_ninth() {
        ChatAppFixture f;
        f.app->show_chats_page();
        auto* tray = f.page()._new_group_tray_host(f.app->frame().page_host());
        QVERIFY(!tray->isVisibleTo(f.root.get()));
        std::vector<std::string> ids;
        for (int i = 0; i < 9; ++i) {
            ids.push_back(f.character("Member " + std::to_string(i))["id"]);
        }
        QVERIFY(tray->add_local(ids[0]));
        QVERIFY(!tray->start_enabled());
        QVERIFY(tray->start_button()->disabled());
        // Adding a member twice succeeds without adding anything, so true means "is in the
        // selection", not "was added just now".
        QVERIFY(tray->add_local(ids[0]));  // already there: still one
        QCOMPARE(f.state().group_selection.size(), std::size_t{1});
        QVERIFY(tray->add_local(ids[1]));
        QVERIFY(!tray->start_button()->disabled());
        for (int i = 2; i < 8; ++i) {
            QVERIFY(tray->add_local(ids[i]));
        }
        quellor::ui::dialogs::clear_shown();
        // Eight are selected by now, indexes 0 to 7. The refusal is reported both as a return
        // value of false and as a dialog, and the selection keeps its size.
        QVERIFY(!tray->toggle_local(ids[8]));
        QCOMPARE(f.state().group_selection.size(), std::size_t{8});
        QCOMPARE(quellor::ui::dialogs::shown().size(), std::size_t{1});
        QCOMPARE(quellor::ui::dialogs::shown()[0].title, QStringLiteral("Group limit"));
        QCOMPARE(quellor::ui::dialogs::shown()[0].text,
                 QStringLiteral("Group Chat V1 supports up to 8 characters at once."));
        QCOMPARE(tray->findChild<QLabel*>("group_tray_count")->text(),
                 QStringLiteral("8 selected"));

        // Removing the host makes the next one host; the start button opens the group chat.
        tray->remove("local:" + ids[0]);
        // The first member added is the host. When it leaves, the next in line takes over, so the
        // group starts with seven participants and never without a host.
        QVERIFY(f.state().group_host_key == "local:" + ids[1]);
        quellor::testing::click(tray->start_button());
        quellor::testing::flush_deletions();
        QVERIFY(f.state().current_group);
        QCOMPARE(f.state().current_group->participants.size(), std::size_t{7});
        // Starting the chat uses up the selection; left behind, it would fill the tray again the
        // next time.
        QVERIFY(f.state().group_selection.empty());
        QVERIFY(f.page().group_cast_frame->isVisibleTo(f.root.get()));
    }

    // Clicking a participant's chip names the next speaker directly. That takes no user message
    // and no extra request to choose who answers, so one request and one stored message are
    // expected.
    void cast_chip_click_makes_that_participant_speak() {
        ChatAppFixture f;
        const std::string ann = f.character("Ann")["id"];
        const std::string bo = f.character("Bo")["id"];
        QVERIFY(f.page().session().group._group_add_local(ann));
        QVERIFY(f.page().session().group._group_add_local(bo));
        f.page().start_group_chat(*f.page().session().group.start_group_chat_from_selection());
        QCOMPARE(f.page().character_status->text(),
                 QStringLiteral("Group \u00b7 2 characters \u00b7 Host: Ann"));
        const auto chips =
            f.page().group_cast_frame->findChildren<quellor::ui::ClickableFrame*>("cast_chip");
        QCOMPARE(chips.size(), 2);
        f.engine.queue_chat(ChatAppFixture::reply({"Bo here."}));
        for (auto* chip : chips) {
            // The chips share an object name; the participant key in their property tells them
            // apart. Keys of library characters are "local:" followed by the id.
            if (chip->property("participant_key").toString() ==
                QString::fromStdString("local:" + bo)) {
                quellor::testing::click(chip);
            }
        }
        QVERIFY(f.page().generating());
        QVERIFY(f.wait_idle());
        QCOMPARE(f.engine.chat_requests().size(), std::size_t{1});  // no router request
        const auto stored = f.stored();
        QCOMPARE(stored.size(), std::size_t{1});
        QVERIFY(stored[0]["speaker_id"] == "local:" + bo);
        QCOMPARE(f.rows().last(), QStringLiteral("T:Bo:Bo here."));
    }

    // A participant can join before the portrait has been fetched. The group then has to pick the
    // picture up from the cache later, both on the chip and on the transcript row.
    void discover_participant_added_without_a_portrait_shows_the_cached_one() {
        ChatAppFixture f;
        // Nothing answers this address: the portrait can only come from the cache.
        const std::string url = "http://127.0.0.1:9/portraits/wren.png";
        const Json entry{{"name", "Wren"},
                         {"portrait_url", url},
                         {"character", {{"name", "Wren"}, {"summary", "A scout."}}}};
        QVERIFY(
            f.page().session().group._group_add_local(f.character("Ann")["id"].get<std::string>()));
        // The two callbacks stand in for the lookups: the first supplies the entry, the second
        // reports that there is no portrait yet.
        QVERIFY(f.page().session().group._group_add_discover(
            "wren", [&](const std::string&) { return std::optional<Json>(entry); },
            [](const std::string&) { return std::optional<std::filesystem::path>(); }));
        // The portrait reaches the cache after Wren joined.
        const auto cached = quellor::config::data_locations().DISCOVER_PORTRAIT_CACHE_DIR /
                            quellor::online::portrait_cache_file_name(url);
        // The file is put where the cache would keep it, under the name derived from the address,
        // since that is the only link between the entry and its picture.
        std::filesystem::create_directories(cached.parent_path());
        QImage image(30, 40, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QVERIFY(image.save(QString::fromStdString(cached.string()), "PNG"));
        const QString expected = QString::fromStdString(cached.string());

        f.page().start_group_chat(*f.page().session().group.start_group_chat_from_selection());
        f.root->show();
        // Looks the chip up anew each time instead of keeping a pointer, because the cast may be
        // rebuilt while the reply is handled and an old pointer would then dangle.
        const auto wren_chip = [&f]() -> quellor::ui::ClickableFrame* {
            for (auto* chip : f.page().group_cast_frame->findChildren<quellor::ui::ClickableFrame*>(
                     "cast_chip")) {
                if (chip->property("participant_key").toString() == "discover:wren") {
                    return chip;
                }
            }
            return nullptr;
        };
        QVERIFY(wren_chip() && wren_chip()->isVisible());
        f.engine.queue_chat(ChatAppFixture::reply({"Wren here."}));
        quellor::testing::click(wren_chip());
        QVERIFY(f.wait_idle());
        QCOMPARE(f.rows().last(), QStringLiteral("T:Wren:Wren here."));
        const auto wren_row_portrait = [&f] {
            const int last = f.transcript()->row_count() - 1;
            return f.transcript()->row_at(last)->portrait_path;
        };
        // The portraits arrive some time after the chat opens, so both places are polled together,
        // and a chip without a picture yet simply counts as not ready.
        QVERIFY(QTest::qWaitFor(
            [&] {
                auto* chip = wren_chip();
                auto* picture = chip ? chip->findChild<quellor::ui::PictureFrame*>() : nullptr;
                return picture && picture->image_path() == expected &&
                       wren_row_portrait() == expected;
            },
            10000));
    }

    // A reply belongs to the conversation, not to the widgets. It has to finish and be stored
    // while the page is gone, and a page opened in the middle of one has to join it with the text
    // received so far.
    void leaving_the_page_mid_stream_keeps_the_reply() {
        ChatAppFixture f;
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        f.engine.queue_chat(ChatAppFixture::reply({"Slow", " and", " steady"}));
        f.type(QStringLiteral("Tell me"));
        f.press_enter();
        // The page goes before the pump has applied a single event of the reply.
        const std::string conversation = *f.state().current_conversation_id;
        f.app->show_personas_page();
        // Leaving only schedules the old widgets for deletion. Running the deletions makes sure
        // the reply goes on without them, which the next check confirms.
        quellor::testing::flush_deletions();
        QVERIFY(!f.page().chat);
        QVERIFY(f.wait_idle());
        const auto messages = f.app->stores().conversations->load_messages(conversation);
        QCOMPARE(messages.size(), std::size_t{2});
        QVERIFY(messages[1]["content"] == "Slow and steady");

        // Coming back while a reply streams shows the reply so far, still streaming.
        f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        QCOMPARE(f.rows(), (QStringList{"T:You:Tell me", "T:Mara:Slow and steady"}));
        f.engine.queue_chat(
            ChatAppFixture::reply({"Again", " once more"}, std::chrono::milliseconds(60000)));
        f.type(QStringLiteral("Again"));
        f.press_enter();
        QVERIFY(QTest::qWaitFor(
            [&] { return f.transcript()->streaming_text() == QLatin1String("Again"); }, 10000));
        f.app->show_personas_page();
        quellor::testing::flush_deletions();
        f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        QVERIFY(f.transcript()->has_streaming_turn());
        // The new page never saw the first fragment arrive, so this text has to come from what was
        // kept for the running reply.
        QCOMPARE(f.rows().last(), QStringLiteral("T:Mara:Again"));
        QCOMPARE(f.page().send_button->text(), QStringLiteral("Thinking\u2026"));
        QTest::keyClick(f.page().entry.data(), Qt::Key_Escape);
        QCOMPARE(f.rows().last(), QStringLiteral("T:You:Again"));
    }

    // After each change the transcript is compared with rows built from the store, so a row left
    // behind or a message missing from view shows up. Three turns give six rows; the steps then
    // leave 5, 2, 2 and 2.
    void history_changes_show_the_stored_rows() {
        ChatAppFixture f;
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        for (const char* text : {"one", "two", "three"}) {
            f.engine.queue_chat(ChatAppFixture::reply({"re ", text}));
            QVERIFY(f.send_and_wait(QString::fromLatin1(text)));
        }
        QCOMPARE(f.rows(), rows_for_store(f, "You", "Mara"));
        QCOMPARE(f.rows().size(), 6);
        struct Step {
            const char* name;
            std::function<void()> run;
            int rows_after;
        };
        const Step steps[] = {
            {"remove latest",
             [&] { quellor::testing::click(f.page().chat_history_back_button.data()); }, 5},
            {"delete from the second question",
             [&] {
                 // Five messages are left at this point. Deleting from index 2 removes the last
                 // three and keeps the first question and its reply.
                 quellor::ui::dialogs::script({{true, {}}});
                 f.page().delete_message_from_here(f.stored()[2]["id"]);
             },
             2},
            {"edit the first reply",
             [&] {
                 // Ids are read from the store when the step runs, not when the table is built,
                 // because the earlier steps change which messages exist.
                 f.page().edit_message(f.stored()[1]["id"]);
                 quellor::testing::flush_deletions();
                 QDialog* editor = f.page().message_editor();
                 editor->findChild<QPlainTextEdit*>("message_editor_text")
                     ->setPlainText(QStringLiteral("an edited reply"));
                 quellor::testing::click(
                     editor->findChild<quellor::ui::RoundedButton*>("message_editor_save"));
             },
             2},
            {"retry the first reply",
             [&] {
                 f.engine.queue_chat(ChatAppFixture::reply({"another ", "answer"}));
                 // The retried reply is replaced, not added to, so the count stays at two while
                 // the text changes.
                 f.page().retry_message(f.stored()[1]["id"]);
                 QVERIFY(f.wait_idle());
             },
             2},
        };
        for (const Step& step : steps) {
            step.run();
            QVERIFY2(f.rows() == rows_for_store(f, "You", "Mara"), step.name);
            QCOMPARE(f.rows().size(), step.rows_after);
            QVERIFY2(!f.transcript()->has_streaming_turn(), step.name);
        }
        QCOMPARE(f.rows().last(), QStringLiteral("T:Mara:another answer"));
        // Every shown turn is a stored one, with its actions.
        for (int i = 0; i < f.transcript()->row_count(); ++i) {
            QVERIFY(f.transcript()->row_at(i)->message_id.has_value());
        }
    }

    // Opening a long conversation must not stall the window: the title shows at once, text typed
    // during the load survives, and neither the load nor the turn after it may read a store file
    // on the UI thread.
    void long_chat_opens_at_once_and_reads_no_file_on_the_ui_thread() {
        ChatAppFixture f;
        const Json ada = f.app->stores().personas->save_persona({{"name", "Ada"}});
        f.app->settings()["default_persona_id"] = ada["id"];
        const Json mara = f.character("Mara");
        quellor::store::NewConversation fields;
        fields.title = "Long voyage";
        fields.character_id = mara["id"].get<std::string>();
        fields.persona_id = ada["id"].get<std::string>();
        fields.persona_snapshot = f.app->stores().personas->snapshot(ada);
        const std::string conversation = f.app->stores().conversations->create_conversation(fields);
        // Three messages more than the page reads in one go, so a load that stopped after the
        // first portion would show too few rows.
        const int count = static_cast<int>(quellor::ui::ChatPage::MESSAGES_READ_AT_ONCE) + 3;
        for (int i = 0; i < count; ++i) {
            const bool mine = i % 2 == 0;
            f.app->stores().conversations->append_message(
                conversation, mine ? "user" : "assistant", "line " + std::to_string(i),
                mine ? std::optional<std::string>("user") : std::nullopt,
                mine ? std::optional<std::string>("Ada") : std::nullopt);
        }
        f.root->show();
        // A fresh run: nothing of the conversation is in memory yet.
        f.app->show_personas_page();
        quellor::testing::flush_deletions();

        // Created after the setup, whose store calls run on this very thread and would otherwise
        // be counted.
        UiThreadReads reads;
        f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        // Usable at once: the title is up and typing is kept while the messages arrive.
        QCOMPARE(f.page().chat_title->text(), QStringLiteral("Long voyage"));
        f.type(QStringLiteral("and then?"));
        QVERIFY(wait_loaded(f));
        QCOMPARE(f.page().entry->toPlainText(), QStringLiteral("and then?"));
        QCOMPARE(f.rows().size(), count);
        QCOMPARE(f.rows().first(), QStringLiteral("T:Ada:line 0"));
        QCOMPARE(f.page().character_status->text(), QStringLiteral("Mara"));
        // History buttons depend on the messages, so retry has to be available once they have
        // arrived.
        QVERIFY(f.button_enabled(f.page().chat_history_retry_button));

        f.engine.queue_chat(ChatAppFixture::reply({"We ", "sail ", "on."}));
        f.press_enter();
        QVERIFY(f.wait_idle());
        QCOMPARE(f.rows().size(), count + 2);
        // mid(count) skips the loaded rows and leaves the two of the new turn.
        QCOMPARE(f.rows().mid(count), (QStringList{"T:Ada:and then?", "T:Mara:We sail on."}));
        const QStringList read_on_ui = reads.paths();  // before the test reads the store itself
        QVERIFY2(read_on_ui.isEmpty(), qPrintable(read_on_ui.join(QLatin1Char('\n'))));
        QCOMPARE(f.stored().size(), std::size_t(count + 2));
    }

    // The rows keep the name the persona had when the conversation was made, while the portrait
    // follows the store: still there after a renaming, gone after a deletion.
    void persona_renamed_or_deleted_keeps_the_rows_and_follows_the_portrait() {
        ChatAppFixture f;
        const auto picture = f.data.root() / "ada.png";
        QImage image(40, 60, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(QString::fromStdString(picture.string())));
        const Json ada = f.app->stores().personas->save_persona({{"name", "Ada"}}, picture);
        f.app->settings()["default_persona_id"] = ada["id"];
        f.app->start_new_chat(f.character("Mara")["id"].get<std::string>());
        QVERIFY(f.send_and_wait(QStringLiteral("hello")));
        const std::string conversation = *f.state().current_conversation_id;
        const QStringList shown = f.rows();
        QCOMPARE(shown.first(), QStringLiteral("T:Ada:hello"));

        struct Case {
            const char* name;
            std::function<void()> change;
            bool portrait;
        };
        const Case cases[] = {
            {"renamed",
             [&] {
                 Json renamed = ada;
                 renamed["name"] = "Ada King";
                 f.app->stores().personas->save_persona(renamed);
             },
             true},
            {"deleted", [&] { f.app->stores().personas->delete_persona(ada["id"]); }, false},
        };
        for (const Case& c : cases) {
            f.app->show_personas_page();
            quellor::testing::flush_deletions();
            // The change is made while no chat page is open, so the page has to notice it when it
            // loads the conversation again.
            c.change();
            f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
            QVERIFY2(wait_loaded(f), c.name);
            QVERIFY2(f.rows() == shown, c.name);
            const quellor::ui::TranscriptRow* first = f.transcript()->row_at(0);
            // Two opposite facts are compared: with a portrait expected, isEmpty() must be false,
            // and without one it must be true, so unequal is right in both cases.
            QVERIFY2(first->portrait_path.isEmpty() != c.portrait, c.name);
            // The letter comes from the name "Ada" in both cases; initials taken from the new name
            // "Ada King" would have two letters.
            QCOMPARE(first->initials, QStringLiteral("A"));
        }
    }

    // A portrait that arrives while her chat is open has to appear on the rows already shown,
    // without changing their text. This is tried with an opening that is only shown and with a
    // stored conversation.
    void downloaded_built_in_portrait_reaches_her_open_chat() {
        ChatAppFixture f;
        const auto picture = f.data.root() / "nell.png";
        QImage image(40, 60, QImage::Format_RGB32);
        image.fill(Qt::darkRed);
        QVERIFY(image.save(QString::fromStdString(picture.string())));
        // She is found by name; each case starts with her without a portrait.
        const auto fresh_nell = [&f] {
            // The whole library is emptied first, so exactly one character has the name and she
            // has no picture from the previous case.
            for (const Json& seeded : f.app->stores().characters->list_characters()) {
                f.app->stores().characters->delete_character(seeded["id"]);
            }
            return f.character("Nell Harrow", {{"opening_message", "Tea?"}});
        };
        const auto her_rows_have_portraits = [&f] {
            int rows = 0;
            for (int i = 0; i < f.transcript()->row_count(); ++i) {
                const quellor::ui::TranscriptRow* row = f.transcript()->row_at(i);
                if (row->speaker == QStringLiteral("Nell Harrow")) {
                    ++rows;
                    if (row->portrait_path.isEmpty()) {
                        return false;
                    }
                }
            }
            // At least one row of hers is required; otherwise a transcript without her would pass
            // as fully supplied with portraits.
            return rows > 0;
        };

        struct Case {
            const char* name;
            bool send;  // a stored conversation rather than a new chat's opening
        };
        for (const Case c : {Case{"new chat", false}, Case{"stored conversation", true}}) {
            const Json nell = fresh_nell();
            f.app->start_new_chat(nell["id"].get<std::string>());
            if (c.send) {
                QVERIFY2(f.send_and_wait(QStringLiteral("Yes please")), c.name);
            }
            QVERIFY2(!her_rows_have_portraits(), c.name);
            const QStringList before = f.rows();
            f.app->apply_builtin_nell_portrait(QString::fromStdString(picture.string()));
            QVERIFY2(f.app->stores().characters->avatar_path(f.state().current_character), c.name);
            QVERIFY2(her_rows_have_portraits(), c.name);
            QCOMPARE(f.rows(), before);
        }

        // Another character's chat is left as it is.
        fresh_nell();
        // She is in the library again, so there is somebody to receive the picture, but the open
        // chat is Mara's, and it must neither switch character nor take on the portrait.
        const Json mara = f.character("Mara");
        f.app->start_new_chat(mara["id"].get<std::string>());
        f.app->apply_builtin_nell_portrait(QString::fromStdString(picture.string()));
        QVERIFY(f.state().current_character["id"] == mara["id"]);
        QVERIFY(!f.app->stores().characters->avatar_path(f.state().current_character));
    }

    // Takes the transcript through its keyboard use: reaching it with Shift+Tab, moving between
    // messages, copying, and opening the menu. What a screen reader would hear is checked along
    // with the current row.
    void transcript_by_keyboard_moves_opens_the_menu_and_copies() {
        ChatAppFixture f;
        const Json mara = f.character("Mara");
        quellor::store::NewConversation fields;
        fields.title = "Harbour";
        fields.character_id = mara["id"].get<std::string>();
        const std::string conversation = f.app->stores().conversations->create_conversation(fields);
        constexpr int kCount = 40;
        for (int i = 0; i < kCount; ++i) {
            f.app->stores().conversations->append_message(
                conversation, i % 2 == 0 ? "user" : "assistant", "line " + std::to_string(i));
        }
        f.root->show();
        f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        QVERIFY(wait_loaded(f));
        // Keyboard focus only follows Tab in an active window, so activation is awaited before the
        // first key.
        f.root->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.root.get()));
        quellor::ui::TranscriptView* view = f.transcript();
        QTest::keyClick(f.page().entry.data(), Qt::Key_Backtab, Qt::ShiftModifier);
        // Walks back through whatever lies between the text field and the transcript. The limit of
        // eight ends the walk if the transcript cannot be reached, and the comparison below then
        // fails.
        for (int i = 0; i < 8 && QApplication::focusWidget() != view; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        }
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(view));
        // The reader starts at the last message, in view, and a screen reader hears it.
        QCOMPARE(view->current_row(), kCount - 1);
        QVERIFY(view->focus_ring_visible());
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(view);
        // The current message is exposed as the view's focused child; without one the text is
        // empty and the comparison fails instead of crashing.
        const auto announced = [face] {
            QAccessibleInterface* current = face->focusChild();
            return current ? current->text(QAccessible::Name) : QString();
        };
        QCOMPARE(announced(), QStringLiteral("Mara: line 39"));

        QTest::keyClick(view, Qt::Key_Up);
        QCOMPARE(view->current_row(), kCount - 2);
        QCOMPARE(announced(), QStringLiteral("You: line 38"));
        QTest::keyClick(view, Qt::Key_Home);
        QCOMPARE(view->current_row(), 0);
        QVERIFY(view->viewport()->rect().contains(view->bubble_rect(0)));
        QTest::keyClick(view, Qt::Key_Down);
        QCOMPARE(announced(), QStringLiteral("Mara: line 1"));

        // Emptied first so that text from an earlier copy cannot pass for the result.
        QApplication::clipboard()->clear();
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line 1"));

        // Each key opens the right-click menu at the current bubble; Escape closes it.
        struct Case {
            const char* name;
            Qt::Key move;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            QStringList actions;
        };
        const QStringList reply{"message_menu_copy", "message_action_retry", "message_action_edit",
                                "message_action_delete"};
        const QStringList mine{"message_menu_copy", "message_action_edit", "message_action_delete"};
        // The cases build on one another. The current row is 1, a reply; Up moves to row 0, the
        // user's, whose menu has no retry; End moves to row 39, a reply again. Key_unknown means
        // the row is left where it is.
        const Case cases[] = {
            {"Enter on a reply", Qt::Key_unknown, Qt::Key_Return, Qt::NoModifier, reply},
            {"Menu key on a message of the user", Qt::Key_Up, Qt::Key_Menu, Qt::NoModifier, mine},
            {"Shift+F10 at the end", Qt::Key_End, Qt::Key_F10, Qt::ShiftModifier, reply},
        };
        for (const Case& c : cases) {
            if (c.move != Qt::Key_unknown) {
                QTest::keyClick(view, c.move);
            }
            const int row = view->current_row();
            QTest::keyClick(view, c.key, c.modifiers);
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY2(menu != nullptr, c.name);
            QStringList names;
            for (const QAction* action : menu->actions()) {
                if (!action->isSeparator()) {
                    names << action->objectName();
                }
            }
            QVERIFY2(names == c.actions, c.name);
            // The menu's geometry is in screen coordinates and the bubble's in those of the
            // viewport, so the bubble is converted before the two are compared.
            const QRect bubble(view->viewport()->mapToGlobal(view->bubble_rect(row).topLeft()),
                               view->bubble_rect(row).size());
            // The menu opens level with the bubble (the screen's edge may push it sideways).
            const QRect at = menu->geometry();
            // Tests for vertical overlap only. QRect's bottom is the last row inside it, so the +
            // 1 also accepts a menu that just touches. For a bubble from 100 to 139, a menu may
            // start as low as 140 or end as high as 99.
            QVERIFY2(at.top() <= bubble.bottom() + 1 && at.bottom() + 1 >= bubble.top(), c.name);
            QTest::keyClick(menu, Qt::Key_Escape);
            QVERIFY2(QApplication::activePopupWidget() == nullptr, c.name);
            quellor::testing::flush_deletions();
            QCOMPARE(view->current_row(), row);
        }

        // Enter in the menu runs its first action: the message is copied.
        QApplication::clipboard()->clear();
        // The last case left the current row at 39. Enter opens the menu there, and a second Enter
        // is enough to copy, so the first action must already be selected when the menu opens.
        QTest::keyClick(view, Qt::Key_Return);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu != nullptr);
        QTest::keyClick(menu, Qt::Key_Return);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line 39"));
        quellor::testing::flush_deletions();
    }

    // Checks that a title too long for one line is shown whole at a window size of 980 by 650,
    // neither cut off at the side nor at the bottom.
    void long_title_wraps_in_a_small_window() {
        ChatAppFixture f;
        const Json mara = f.character("Mara");
        quellor::store::NewConversation fields;
        fields.title =
            "The long way round the lighthouse point, past the wrecks and the seal rocks, in "
            "the "
            "fog before dawn";
        fields.character_id = mara["id"].get<std::string>();
        const std::string conversation = f.app->stores().conversations->create_conversation(fields);
        f.app->stores().conversations->append_message(conversation, "user", "hello");
        f.root->resize(980, 650);
        f.root->show();
        f.app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        QVERIFY(wait_loaded(f));
        quellor::testing::flush_deletions();
        QLabel* title = f.page().chat_title;
        QCOMPARE(title->text(), QString::fromStdString(fields.title));
        QVERIFY(title->geometry().right() < title->parentWidget()->width());
        // heightForWidth gives the height the wrapped text needs at the label's present width. The
        // label has to be at least that high, and the next check requires more than one line's
        // height, so the title really does wrap.
        QVERIFY(title->height() >= title->heightForWidth(title->width()));
        QVERIFY(title->heightForWidth(title->width()) > title->fontMetrics().height());
    }

    // One scenario together with the open conversation makes two choices, which is what keeps both
    // carousel arrows enabled and so within reach of Tab.
    void every_button_of_the_page_takes_tab_focus() {
        ChatAppFixture f;
        const Json mara = f.character(
            "Mara", {{"scenarios", Json::array({ChatAppFixture::scenario("s1", "Dock")})}});
        f.app->start_new_chat(mara["id"].get<std::string>());
        f.type(QStringLiteral("draft"));  // Send and write-as-user are enabled
        // Searches the whole window, so the frame's buttons also have to have names; only the four
        // listed below must be reachable.
        const auto buttons = f.page().chat->window()->findChildren<quellor::ui::RoundedButton*>();
        QStringList reachable;
        for (auto* button : buttons) {
            QVERIFY2(!button->objectName().isEmpty(), "unnamed button");
            if (!button->disabled() && (button->focusPolicy() & Qt::TabFocus)) {
                reachable << button->objectName();
            }
        }
        for (const char* name : {"scenario_prev_button", "scenario_next_button", "send_button",
                                 "chat_write_as_user_button"}) {
            QVERIFY2(reachable.contains(QLatin1String(name)), name);
        }
    }
};

// The test class is declared in a source file, so its moc output has to be included here, after
// the class; without it the slots and the meta-object would be missing at link time.
QUELLOR_UI_TEST_MAIN(ChatPageTest)
#include "chat_page_test.moc"
