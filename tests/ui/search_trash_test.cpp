/*
 * Follows conversations from the store through the chats page: into search results and on to the
 * open chat, and into the trash and out again. The tests fill the stores directly, drive the page
 * with keys, clicks and calls, and read result rows, cards and trash items back as child widgets
 * by object name. Search answers, the opened chat and the trash list arrive later, so they are
 * waited for before their widgets are read. Confirmation dialogs take their answers from a script,
 * which has to be set before the action that asks.
 */
#include <QLabel>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "chat_test_fixture.h"
#include "store/trash.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/tools/trash_window.h"
#include "ui/widgets/undo_bar.h"

using quellor::config::Json;
using quellor::testing::ChatAppFixture;
using quellor::ui::ClickableFrame;
using quellor::ui::RoundedButton;

namespace {

std::string store_chat(ChatAppFixture& f, const std::string& title,
                       const std::vector<std::string>& texts) {
    quellor::store::NewConversation fields;
    fields.title = title;
    const std::string id = f.app->stores().conversations->create_conversation(fields);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Roles alternate, starting with the user: index 0 is the user's message, index 1 the
        // assistant's.
        f.app->stores().conversations->append_message(id, i % 2 ? "assistant" : "user", texts[i]);
    }
    return id;
}

std::vector<ClickableFrame*> results(ChatAppFixture& f) {
    std::vector<ClickableFrame*> out;
    for (auto* frame : f.app->chats_page().chats_list_host->findChildren<ClickableFrame*>(
             QStringLiteral("search_result"))) {
        // Rows of an earlier search can still be children while they wait for deletion.
        // isVisibleTo leaves hidden ones out and, unlike isVisible, does not need the root window
        // to be on screen.
        if (frame->isVisibleTo(f.root.get())) {
            out.push_back(frame);
        }
    }
    return out;
}

QStringList card_ids(ChatAppFixture& f) {
    QStringList ids;
    for (auto* frame : f.app->chats_page().chats_list_host->findChildren<ClickableFrame*>(
             QStringLiteral("conversation_card"))) {
        // Hidden cards are left out, so the list is what the user would see.
        if (frame->isVisibleTo(f.root.get())) {
            ids << frame->property("conversation_id").toString();
        }
    }
    return ids;
}

// Types into the search field and waits for the worker's answer.
bool search_for(ChatAppFixture& f, const QString& text) {
    QLineEdit* field = f.app->chats_page().chats_search_field;
    field->setFocus();
    // Selecting all makes the typed text replace the previous query.
    field->selectAll();
    QTest::keyClicks(field, text);
    // Keys arrive one at a time and may bring answers for a shorter text, so the wait is for the
    // whole query, trimmed. A text equal to the query already shown passes at once; after five
    // seconds without a match the result is false.
    const bool answered = QTest::qWaitFor(
        [&] { return f.app->chats_page().shown_query() == text.trimmed().toStdString(); }, 5000);
    quellor::testing::flush_deletions();  // the new rows show, the old ones go
    return answered;
}

}  // namespace

class SearchTrashTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void search_result_opens_the_conversation_at_the_message() {
        ChatAppFixture f;
        std::vector<std::string> texts;
        // Sixty messages put the one at index 7 far from the end, so the chat has to scroll to it.
        for (int i = 0; i < 60; ++i) {
            texts.push_back("filler line " + std::to_string(i));
        }
        texts[7] = "We found the <b>lighthouse</b> key & the map.";
        const std::string harbour = store_chat(f, "Harbour", texts);
        // Shares only "light" with the query below, so it must not be found.
        store_chat(f, "Tea", {"No lights here"});
        f.root->show();
        f.app->show_chats_page();
        QVERIFY(f.app->chats_page().chats_search_field);
        QCOMPARE(f.app->chats_page().chats_search_field->accessibleName(),
                 QStringLiteral("Search chats"));

        // A word cut short must still find the whole word.
        QVERIFY(search_for(f, QStringLiteral("lightho")));
        auto found = results(f);
        QCOMPARE(found.size(), std::size_t{1});
        ClickableFrame* hit = found[0];
        QCOMPARE(hit->property("conversation_id").toString(), QString::fromStdString(harbour));
        // The snippet marks the word and shows markup in the message as plain text.
        auto* snippet = hit->findChild<QLabel*>(QStringLiteral("search_result_snippet"));
        QVERIFY(snippet->text().contains(QStringLiteral("&lt;b&gt;")));
        QVERIFY(snippet->text().contains(QStringLiteral("font-weight: 600;\">lighthouse</span>")));
        // The accessible name carries the message as written, with neither escapes nor
        // highlighting.
        QCOMPARE(hit->accessibleName(),
                 QStringLiteral("Harbour: We found the <b>lighthouse</b> key & the map."));
        QCOMPARE(f.app->chats_page().chats_count_label->text(), QStringLiteral("1 message"));

        // Enter in the field moves to the first result; Enter there opens it at the message.
        QTest::keyClick(f.app->chats_page().chats_search_field.data(), Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(hit));
        // Read before Enter, because the row may not outlive the change to the chat.
        const qlonglong message_id = hit->property("message_id").toLongLong();
        QTest::keyClick(hit, Qt::Key_Return);
        // The view may not exist yet, so the pointer is tested first on every poll.
        QVERIFY(QTest::qWaitFor(
            [&] { return f.page().chat && f.page().chat->currentIndex().isValid(); }, 5000));
        QVERIFY(*f.state().current_conversation_id == harbour);
        const auto* row = f.page().chat->row_at(f.page().chat->currentIndex().row());
        QCOMPARE(row->message_id, message_id);
        // A current row could still be scrolled out of view, so its rectangle must also meet the
        // viewport.
        QVERIFY(f.page()
                    .chat->visualRect(f.page().chat->currentIndex())
                    .intersects(f.page().chat->viewport()->rect()));
    }

    void clearing_or_a_query_of_syntax_alone_is_harmless() {
        ChatAppFixture f;
        store_chat(f, "Harbour", {"Gate \"NEAR\" the quay"});
        f.app->show_chats_page();
        // Quotes, dash and star must not act as operators: the word that is left finds NEAR in the
        // stored message.
        QVERIFY(search_for(f, QStringLiteral("\"NEAR\" - *")));
        QCOMPARE(results(f).size(), std::size_t{1});
        QVERIFY(search_for(f, QStringLiteral("nothing-such")));
        QVERIFY(results(f).empty());
        QVERIFY(f.app->chats_page().chats_list_host->findChild<QLabel*>(
            QStringLiteral("chats_search_empty")));
        // Escape clears the search and brings the saved conversations back.
        QTest::keyClick(f.app->chats_page().chats_search_field.data(), Qt::Key_Escape);
        QVERIFY(!f.app->chats_page().showing_search_results());
        QCOMPARE(card_ids(f).size(), 1);
    }

    void deleting_a_conversation_offers_undo() {
        ChatAppFixture f;
        const std::string keep = store_chat(f, "Keep", {"one"});
        const std::string gone = store_chat(f, "Gone", {"two"});
        f.root->show();
        f.app->show_chats_page();
        // Answers yes to the confirmation that the deletion asks for.
        quellor::ui::dialogs::script({{true, {}}});
        f.app->chats_page().delete_saved_conversation(gone);
        quellor::testing::flush_deletions();
        QCOMPARE(card_ids(f), QStringList{QString::fromStdString(keep)});

        auto* bar = quellor::ui::UndoBar::of(f.root.get());
        QVERIFY(bar && bar->isVisible() && bar->offered());
        QCOMPARE(bar->text(), QStringLiteral("Deleted \"Gone\"."));
        QCOMPARE(bar->timer()->interval(), 10000);
        QVERIFY(bar->timer()->isActive());
        auto* undo = bar->findChild<RoundedButton*>(QStringLiteral("undo_bar_button"));
        QCOMPARE(undo->text(), QStringLiteral("Undo"));
        quellor::testing::click(undo);
        quellor::testing::flush_deletions();
        QVERIFY(!bar->isVisible());
        QCOMPARE(card_ids(f).size(), 2);
        QVERIFY(f.app->stores().conversations->list_trash().empty());

        // Left alone, the offer lapses and the conversation stays in the trash.
        quellor::ui::dialogs::script({{true, {}}});
        f.app->chats_page().delete_saved_conversation(gone);
        QVERIFY(bar->isVisible());
        // Emits the timeout directly in place of waiting ten seconds; undo() afterwards must find
        // nothing to restore.
        QMetaObject::invokeMethod(bar->timer(), "timeout", Qt::DirectConnection);
        QVERIFY(!bar->isVisible() && !bar->offered());
        bar->undo();  // nothing is offered any more
        QCOMPARE(f.app->stores().conversations->list_trash().size(), std::size_t{1});
    }

    void trash_window_restores_and_deletes_forever() {
        ChatAppFixture f;
        const std::string chat = store_chat(f, "Walk", {"one"});
        const std::string mara = f.character("Mara")["id"];
        const auto persona = f.app->stores().personas->save_persona(Json{{"name", "Me"}});
        // One item of each kind goes in, so the window has to gather from three stores.
        QVERIFY(f.app->stores().conversations->trash_conversation(chat));
        QVERIFY(f.app->stores().characters->trash_character(mara));
        QVERIFY(f.app->stores().personas->trash_persona(persona["id"]));
        f.root->show();
        f.app->show_chats_page();

        auto* tool = f.root->findChild<RoundedButton*>(QStringLiteral("tool_trash"));
        QVERIFY(tool);
        quellor::testing::click(tool);
        auto* window = f.root->findChild<quellor::ui::TrashWindow*>();
        QVERIFY(window);
        // Loading is asynchronous, and the counter is expected to rise by one per finished load: 1
        // on opening, 2 after the restore, 3 after the deletion.
        QVERIFY(QTest::qWaitFor([&] { return window->loads_finished() == 1; }, 5000));
        QCOMPARE(window->items().size(), std::size_t{3});
        auto rows = window->findChildren<QFrame*>(QStringLiteral("trash_item"));
        QCOMPARE(rows.size(), 3);
        for (auto* row : rows) {
            QVERIFY(row->accessibleName().contains(QStringLiteral("Deleted")));
        }

        // Restore the conversation: it is back in the list.
        QFrame* walk = nullptr;
        // Looked up by id, so the test does not rely on the order of the rows.
        for (auto* row : rows) {
            if (row->property("item_id").toString() == QString::fromStdString(chat)) {
                walk = row;
            }
        }
        QVERIFY(walk);
        QVERIFY(walk->accessibleName().startsWith(QStringLiteral("Walk, Conversation")));
        quellor::testing::click(
            walk->findChild<RoundedButton*>(QStringLiteral("trash_restore_button")));
        QVERIFY(QTest::qWaitFor([&] { return window->loads_finished() == 2; }, 5000));
        QCOMPARE(window->items().size(), std::size_t{2});
        // The chats page behind the window has to pick up the restored conversation without being
        // reopened.
        QCOMPARE(card_ids(f), QStringList{QString::fromStdString(chat)});

        // Delete Forever asks; no keeps it, yes removes it.
        auto first = [&] {
            // Found afresh on every call, because a reload may replace the rows and leave an
            // earlier pointer dangling. At least one item must be left, since first() needs an
            // element.
            return window->findChildren<QFrame*>(QStringLiteral("trash_item"))
                .first()
                ->findChild<RoundedButton*>(QStringLiteral("trash_delete_button"));
        };
        quellor::ui::dialogs::script({{false, {}}});
        // Forgets dialogs shown before, so that exactly one is counted for this click.
        quellor::ui::dialogs::clear_shown();
        quellor::testing::click(first());
        QCOMPARE(quellor::ui::dialogs::shown().size(), std::size_t{1});
        QCOMPARE(quellor::ui::dialogs::shown()[0].title, QStringLiteral("Delete forever"));
        // No reload is expected after a refusal, so this is checked at once.
        QCOMPARE(window->items().size(), std::size_t{2});
        quellor::ui::dialogs::script({{true, {}}});
        quellor::testing::click(first());
        QVERIFY(QTest::qWaitFor([&] { return window->loads_finished() == 3; }, 5000));
        QCOMPARE(window->items().size(), std::size_t{1});
        // Asks the stores and not the window: of three items one was restored and one deleted, 3 -
        // 1 - 1 = 1.
        const auto left = quellor::store::list_all_trash(
            *f.app->stores().conversations, *f.app->stores().characters, *f.app->stores().personas);
        QCOMPARE(left.size(), std::size_t{1});
    }
};

QUELLOR_UI_TEST_MAIN(SearchTrashTest)
#include "search_trash_test.moc"
