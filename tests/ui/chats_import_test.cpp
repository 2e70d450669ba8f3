// "Import from SillyTavern…" and a conversation's export on the Chats page, on the real
// controller: the import runs on a worker while the page shows its progress, then reloads.
#include <filesystem>
#include <fstream>
#include <memory>

#include <QApplication>
#include <QProgressBar>
#include <QTest>

#include "chat_test_fixture.h"
#include "ui_test_helpers.h"
#include "migration/sillytavern_chat.h"
#include "support/test_env.h"
#include "ui/chat/chats_page.h"
#include "ui/widgets/rounded_button.h"

using quellor::testing::ChatAppFixture;
namespace dialogs = quellor::ui::dialogs;
namespace fs = std::filesystem;

namespace {

// Checks the Chats page's SillyTavern import and its conversation export end to end, from scripted
// dialog answers to the stored records, the cards on the page and the exported files. Each test
// builds its own ChatAppFixture, whose constructor empties the dialog script and record that the
// tests share. A test queues its answers with script() before starting an action, then polls while
// the event loop runs, and finally reads the outcome through last_shown() and the stores. The
// record grows until clear_shown(), so a test that waits for a new message has to clear it first.
const fs::path kFolder = fs::path(QUELLOR_FIXTURES_DIR) / "sillytavern";

QString qpath(const fs::path& path) {
    return QString::fromStdString(quellor::testing::utf8_path_text(path));
}

// Counts cards by object name at any depth below the list host. A card queued for deferred
// deletion is still a child and still counts.
int card_count(ChatAppFixture& f) {
    return static_cast<int>(
        f.app->chats_page()
            .chats_list_host->findChildren<QWidget*>(QStringLiteral("conversation_card"))
            .size());
}

// Searches from the newest dialog backwards and gives null when none of that kind was recorded.
// The result points into the record, so read it before more dialogs are shown or the record is
// cleared.
const dialogs::Shown* last_shown(dialogs::Kind kind) {
    const auto& shown = dialogs::shown();
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        if (it->kind == kind) {
            return &*it;
        }
    }
    return nullptr;
}

// The index means what the dialog being answered makes of it: for an export 0 picks the
// SillyTavern format and 1 Markdown, for the Trash offer 0 restores and 1 leaves the chat there.
// -1 stands for dismissing the dialog.
dialogs::Answer choose(int index) {
    dialogs::Answer answer;
    answer.choice = index;
    return answer;
}

// Answers a file or folder dialog; an empty path counts as cancelling it.
dialogs::Answer pick(const QString& path) {
    dialogs::Answer answer;
    answer.path = path;
    return answer;
}

}  // namespace

// Qt Test runs each private slot as a separate test. The slots keep nothing in the class, so they
// do not depend on their order.
class ChatsImportTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void imports_a_folder_on_a_worker_and_reloads_the_list() {
        ChatAppFixture f;
        f.app->show_chats_page();
        auto* page = &f.app->chats_page();
        // Taken before the import so that the later check measures only what was added, whatever
        // the stores already hold.
        const std::size_t characters_before = f.app->stores().characters->list_characters().size();
        auto* import_button =
            f.root->findChild<quellor::ui::RoundedButton*>(QStringLiteral("chats_import_button"));
        QVERIFY(import_button != nullptr);
        // isVisibleTo() asks whether the row would be visible if the root were shown, so this
        // works without the window being on screen.
        QVERIFY(!page->chats_import_row->isVisibleTo(f.root.get()));

        dialogs::script({pick({})});  // cancelled: nothing starts
        page->import_from_sillytavern();
        QVERIFY(!page->import_running());

        dialogs::script({pick(qpath(kFolder))});
        page->import_from_sillytavern();
        // The call returns at once; the page shows the import running.
        QVERIFY(page->import_running());
        QVERIFY(page->chats_import_row->isVisibleTo(f.root.get()));
        QVERIFY(!import_button->isEnabled());  // one import at a time
        QVERIFY(page->chats_import_progress->accessibleName() == QStringLiteral("Import progress"));
        const auto* chooser = last_shown(dialogs::Kind::OpenFolder);
        QVERIFY(chooser != nullptr);
        QCOMPARE(chooser->title, QStringLiteral("Import from SillyTavern"));

        // Polling runs the event loop, which lets the worker's results reach the page on the UI
        // thread.
        QTRY_VERIFY_WITH_TIMEOUT(!page->import_running(), 60000);
        QVERIFY(!page->chats_import_row->isVisibleTo(f.root.get()));
        QVERIFY(page->chats_import_button->isEnabled());
        const auto* done = last_shown(dialogs::Kind::Info);
        QVERIFY(done != nullptr);
        QCOMPARE(done->title, QStringLiteral("Import finished"));
        QCOMPARE(done->text, QStringLiteral("Imported 2 characters and 3 chats (9 messages); "
                                            "0 already imported; 0 failed."));
        // Cards waiting for deferred deletion would otherwise be counted along with the three new
        // ones.
        quellor::testing::flush_deletions();
        QCOMPARE(card_count(f), 3);
        QCOMPARE(f.app->stores().characters->list_characters().size(), characters_before + 2);

        // Again: nothing is added twice.
        dialogs::script({pick(qpath(kFolder))});
        page->import_from_sillytavern();
        QTRY_VERIFY_WITH_TIMEOUT(!page->import_running(), 60000);
        // The record was not cleared, so this relies on last_shown() taking the newest message.
        // The 5 already imported are the 2 characters and 3 chats of the first run.
        QCOMPARE(last_shown(dialogs::Kind::Info)->text,
                 QStringLiteral("Imported 0 characters and 0 chats (0 messages); "
                                "5 already imported; 0 failed."));
        QCOMPARE(f.app->stores().conversations->list_conversations().size(), std::size_t(3));
    }

    // A chat imported before whose conversation is in the Trash is named, and offered back.
    void a_reimport_offers_back_a_chat_in_the_trash() {
        ChatAppFixture f;
        f.app->show_chats_page();
        auto* page = &f.app->chats_page();
        const auto& conversations = f.app->stores().conversations;
        // One full import through the real button, ending when the page is idle again. It clears
        // the record first, so later checks see only this run's dialogs. The lambda has to return
        // void because QVERIFY leaves with a bare return.
        const auto press_import = [&](std::vector<dialogs::Answer> answers) {
            auto* button = f.root->findChild<quellor::ui::RoundedButton*>(
                QStringLiteral("chats_import_button"));
            QVERIFY(button != nullptr);
            QVERIFY(button->isVisibleTo(f.root.get()));
            QVERIFY(button->isEnabled());
            dialogs::clear_shown();
            dialogs::script(std::move(answers));
            quellor::testing::click(button);
            QVERIFY(page->import_running());
            QTRY_VERIFY_WITH_TIMEOUT(!page->import_running(), 60000);
        };
        press_import({pick(qpath(kFolder))});
        const auto rows = conversations->list_conversations();
        QCOMPARE(rows.size(), std::size_t(3));
        const std::string trashed = rows.front()["id"].get<std::string>();
        QVERIFY(conversations->trash_conversation(trashed));

        // The trashed chat still counts as already imported: 2 characters and 3 chats make 5, and
        // the 1 in the Trash is part of that number, not added to it.
        const QString question = QStringLiteral(
            "Imported 0 characters and 0 chats (0 messages); 5 already imported "
            "(1 in the Trash); 0 failed.\n\n1 chat was imported before and is in "
            "the Trash. Restore it?");
        // Left there: it stays in the Trash.
        press_import({pick(qpath(kFolder)), choose(1)});
        const auto* offer = last_shown(dialogs::Kind::Choice);
        QVERIFY(offer != nullptr);
        QCOMPARE(offer->title, QStringLiteral("Import finished"));
        QCOMPARE(offer->text, question);
        // The summary is part of the question here, so no separate finish message appears.
        QVERIFY(last_shown(dialogs::Kind::Info) == nullptr);
        QCOMPARE(conversations->list_trash().size(), std::size_t(1));

        // Restored: back in the list.
        press_import({pick(qpath(kFolder)), choose(0)});
        QVERIFY(last_shown(dialogs::Kind::Choice) != nullptr);
        QCOMPARE(last_shown(dialogs::Kind::Choice)->text, question);
        // The end of the import does not promise that the restore is done or the list redrawn, so
        // both the Trash and the cards are polled.
        QTRY_VERIFY_WITH_TIMEOUT(conversations->list_trash().empty(), 20000);
        QVERIFY(conversations->get_conversation(trashed).has_value());
        QTRY_COMPARE_WITH_TIMEOUT(card_count(f), 3, 20000);
    }

    void a_page_destroyed_mid_import_drops_its_progress_and_the_import_still_completes() {
        ChatAppFixture f;
        // The baseline is taken before the extra page exists; the count returns to it only when
        // neither that page nor its worker holds the conversation store any longer.
        const long store_users = f.app->stores().conversations.use_count();
        // A page owned by the test rather than the app, so it can be destroyed while the
        // controller and its stores live on.
        auto page = std::make_unique<quellor::ui::ChatsPage>(quellor::ui::ChatsPageContext{
            f.app->frame(), *f.app, f.app->stores(), f.app->chat_page()});
        dialogs::clear_shown();
        dialogs::script({pick(qpath(kFolder))});
        page->import_from_sillytavern();
        QVERIFY(page->import_running());
        // No events are processed between the start and this reset, so whatever the worker queues
        // for the UI thread arrives after the page has gone.
        page.reset();
        // The worker holds the stores until it ends; its progress and answer find the page gone.
        QTRY_VERIFY_WITH_TIMEOUT(f.app->stores().conversations.use_count() == store_users, 60000);
        // Delivers what is still queued for the UI thread; without it the check for no finish
        // message could pass just because nothing had been handled yet.
        QCoreApplication::processEvents();
        QCOMPARE(f.app->stores().conversations->list_conversations().size(), std::size_t(3));
        QVERIFY(last_shown(dialogs::Kind::Info) == nullptr);
    }

    void exports_a_conversation_as_a_sillytavern_chat_or_markdown() {
        ChatAppFixture f;
        const auto mara = f.character("Mara");
        quellor::store::NewConversation fields;
        fields.title = "Night watch";
        fields.character_id = mara["id"].get<std::string>();
        const std::string id = f.app->stores().conversations->create_conversation(fields);
        f.app->stores().conversations->append_message(id, "user", "Anyone there?",
                                                      std::string("user"), std::string("You"));
        f.app->stores().conversations->append_message(id, "assistant", "Only the wind.");
        f.app->show_chats_page();
        auto* export_button =
            f.app->chats_page().chats_list_host->findChild<quellor::ui::RoundedButton*>(
                QStringLiteral("conversation_export_button"));
        QVERIFY(export_button != nullptr);
        QCOMPARE(export_button->accessibleName(), QStringLiteral("Export Night watch"));

        // Deliberately without an extension: the export is expected to add .jsonl, turning watch
        // into watch.jsonl.
        const fs::path out = f.data.root() / "exports" / "watch";
        fs::create_directories(out.parent_path());
        // Answers are used in the order the dialogs open: first the format, then the destination.
        dialogs::script({choose(0), pick(qpath(out))});
        f.app->chats_page().export_saved_conversation(id, "Night watch");
        QTRY_VERIFY_WITH_TIMEOUT(last_shown(dialogs::Kind::Info) != nullptr, 20000);
        const auto* saved = last_shown(dialogs::Kind::Info);
        QCOMPARE(saved->title, QStringLiteral("Conversation exported"));
        // += appends to the file name without a separator, and works on a temporary copy, so out
        // itself keeps its bare name.
        QCOMPARE(saved->text, QStringLiteral("Saved to:\n") + qpath(fs::path(out) += ".jsonl"));
        // Reading the file back with the importer's own reader shows that an export can be
        // imported again, with its character name, line order and user flag intact.
        const auto chat = quellor::migration::read_chat_file(fs::path(out) += ".jsonl");
        QCOMPARE(chat.character_name, std::string("Mara"));
        QCOMPARE(chat.lines.size(), std::size_t(2));
        QCOMPARE(chat.lines[0].text, std::string("Anyone there?"));
        QVERIFY(chat.lines[0].is_user);
        // The suggested file name comes from the title, with the space in Night watch turned into
        // a hyphen.
        const auto* suggested = last_shown(dialogs::Kind::SaveFile);
        QVERIFY(suggested->text.endsWith(QStringLiteral("Night-watch.jsonl")));

        // Without this the wait below would be satisfied at once by the message of the first
        // export.
        dialogs::clear_shown();
        dialogs::script({choose(1), pick(qpath(f.data.root() / "exports" / "watch.md"))});
        f.app->chats_page().export_saved_conversation(id, "Night watch");
        QTRY_VERIFY_WITH_TIMEOUT(last_shown(dialogs::Kind::Info) != nullptr, 20000);
        QVERIFY(fs::exists(f.data.root() / "exports" / "watch.md"));

        // A destination that cannot be written fails with a message.
        std::ofstream(f.data.root() / "a-file") << "not a folder";
        dialogs::clear_shown();
        // a-file is a regular file, so nothing can be created beneath it.
        dialogs::script({choose(1), pick(qpath(f.data.root() / "a-file" / "x.md"))});
        f.app->chats_page().export_saved_conversation(id, "Night watch");
        QTRY_VERIFY_WITH_TIMEOUT(last_shown(dialogs::Kind::Error) != nullptr, 20000);
        QCOMPARE(last_shown(dialogs::Kind::Error)->title, QStringLiteral("Export failed"));

        // By keyboard: Tab from Open reaches Export, and Enter asks for the format.
        dialogs::clear_shown();
        dialogs::script({choose(-1)});
        // Keyboard focus needs a shown and active window; without one focusWidget() would not
        // report the button.
        f.root->show();
        f.root->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.root.get()));
        auto* open_button =
            f.app->chats_page().chats_list_host->findChild<quellor::ui::RoundedButton*>(
                QStringLiteral("conversation_open_button"));
        QVERIFY(open_button != nullptr);
        // Looked up again rather than reusing the pointer from before the exports, which would
        // dangle if the list had been rebuilt.
        export_button = f.app->chats_page().chats_list_host->findChild<quellor::ui::RoundedButton*>(
            QStringLiteral("conversation_export_button"));
        open_button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(open_button, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), export_button);
        QTest::keyClick(export_button, Qt::Key_Return);
        QVERIFY(!dialogs::shown().empty());
        // The format question was dismissed with -1, so the destination is never asked for.
        QVERIFY(last_shown(dialogs::Kind::SaveFile) == nullptr);

        // Dismissing the format question writes nothing.
        dialogs::clear_shown();
        dialogs::clear_shown();
        dialogs::script({choose(-1)});
        f.app->chats_page().export_saved_conversation(id, "Night watch");
        QVERIFY(last_shown(dialogs::Kind::SaveFile) == nullptr);
    }
};

// Q_OBJECT in a .cpp file needs the generated .moc included after the class, as below; the test
// slots are found through the meta-object it defines.
QUELLOR_UI_TEST_MAIN(ChatsImportTest)
#include "chats_import_test.moc"
