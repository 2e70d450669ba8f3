// The account dialog and session, the Discover pages, publication and the review booth, driven
// through the real controller against the development service on a loopback port.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "config/model_choices.h"
#include "config/settings.h"
#include "dev_service/dev_service.h"
#include "fake_ollama/fake_engine.h"
#include "online/account_client.h"
#include "online/discover_store.h"
#include "store/character_store.h"
#include "store/session_token_vault.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "ui/library/character_card.h"
#include "ui/chat/chat_page.h"
#include "ui/widgets/dialogs.h"
#include "ui_test_helpers.h"
#include "ui/online/account_session.h"
#include "ui/online/discover_page.h"
#include "ui/online/review_booth.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

#include "online_test_fixture.h"

using namespace quellor;
using namespace quellor::online_test;

namespace {

// Holds the vault's answers to "load" back (a locked keyring) and notes the thread of each call.
// The state is shared with the hook, which a late worker may still be running.
struct VaultWatch {
    // The mutex guards both fields below it. `threads` keeps one entry per call under the name of
    // the call, in the order the calls came, so its size is the number of calls and front() is the
    // first caller.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool holding_load = false;
        std::map<std::string, std::vector<std::thread::id>> threads;
    };
    VaultWatch() {
        // The lambda captures a copy of the shared pointer, not `this`, so a worker still inside
        // the hook after the VaultWatch is gone uses a State that is still alive.
        store::set_vault_call_hook_for_testing([state = state](std::string_view call) {
            std::unique_lock lock(state->mutex);
            // Noted before the wait below, so a non-empty calls("load") means the read has reached
            // the hook, even while it is being held there.
            state->threads[std::string(call)].push_back(std::this_thread::get_id());
            if (call == "load") {
                // The wait releases the mutex, so other vault calls pass through the hook while a
                // load is held. The 20 second limit lets the worker go on if a test ends up not
                // releasing it, yet it is longer than WAIT_MS, so a hold does not run out during
                // one ordinary wait.
                state->cv.wait_for(lock, std::chrono::seconds(20),
                                   [&state] { return !state->holding_load; });
            }
        });
    }
    ~VaultWatch() {
        // A held worker is woken before the hook is taken away; removing the hook alone would not
        // wake a call that is already waiting inside it.
        release_load();
        store::set_vault_call_hook_for_testing({});
    }
    void hold_load() {
        // Must come before the load it is meant to catch: a call that has passed the wait is not
        // stopped again.
        std::lock_guard lock(state->mutex);
        state->holding_load = true;
    }
    void release_load() {
        {
            std::lock_guard lock(state->mutex);
            state->holding_load = false;
        }
        state->cv.notify_all();
    }
    std::vector<std::thread::id> calls(const std::string& call) {
        std::lock_guard lock(state->mutex);
        // Returns a copy made under the lock, so the caller can look through it while workers add
        // more. A call that was not made gives an empty list.
        return state->threads[call];
    }

    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace

// QTest runs the private slots as separate tests, and a slot ending in `_data` supplies the rows
// for the one of the same name. The tests build their own OnlineApp, so they share no settings,
// token or service. Preparation such as a stored token, a scripted route or a hold on the start-up
// read comes before open(). A plain check after an action states that the result is there in the
// same step; a QTRY check runs the event loop until a worker's answer has arrived.
class OnlineUiTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void startWithoutTokenShowsSignIn() {
        OnlineApp f;
        f.open();
        f.app->show_discover_page();
        QCOMPARE(f.button("account_nav_button")->text(), QStringLiteral("Sign In"));
        QVERIFY(!f.button("nav_review")->isVisible());
        // Once the (empty) vault has been read, no check starts.
        QTRY_VERIFY_WITH_TIMEOUT(!f.app->account_session().check_running(), WAIT_MS);
        QVERIFY(f.button("discover_sign_in"));
        QVERIFY(f.button("discover_create_account"));

        // The header's package import is the Characters page's import (cancelled here).
        ui::dialogs::script({});
        // Forgets boxes recorded earlier, so the size of 1 checked below counts what this click
        // opened.
        ui::dialogs::clear_shown();
        quellor::testing::click(f.button("discover_import_button"));
        QCOMPARE(ui::dialogs::shown().size(), std::size_t{1});
        QCOMPARE(ui::dialogs::shown().front().title, QStringLiteral("Import Quellor Character"));
    }

    // Rows with `sent` false must be stopped inside the dialog with the given status. The last row
    // is sent, and its empty status is not compared with anything.
    void registrationChecksLocally_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("sent");
        QTest::newRow("9 characters") << "123456789"
                                      << "123456789"
                                      << "Use a password with at least 10 characters." << false;
        // Five characters in ten UTF-16 units: characters count, not units.
        const QString emoji =
            QString::fromUtf8("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600");
        // Each of these characters takes a surrogate pair, so QString::size() is 5 x 2 = 10 here.
        // A check on size() would accept the password; the expected refusal shows that 5 is what
        // is compared with 10.
        QTest::newRow("5 emoji") << emoji << emoji << "Use a password with at least 10 characters."
                                 << false;
        // Both entries are 10 long and differ in the last character, so the length check passes
        // and the comparison of the two is what refuses them.
        QTest::newRow("mismatch") << "1234567890"
                                  << "1234567899"
                                  << "The passwords do not match." << false;
        // Exactly at the limit: 10 characters pass, where the first row shows that 9 do not.
        QTest::newRow("10 characters") << "1234567890"
                                       << "1234567890" << QString() << true;
    }
    void registrationChecksLocally() {
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, status);
        QFETCH(bool, sent);
        OnlineApp f;
        f.open();
        f.app->open_account_dialog(QStringLiteral("register"));
        QDialog* dialog = f.window("account_dialog");
        QVERIFY(dialog);
        QCOMPARE(f.text("account_title", dialog), QStringLiteral("Create a Quellor account"));
        // isVisibleTo() asks about the field relative to the dialog, so the answer does not depend
        // on whether the dialog itself is on screen.
        QVERIFY(dialog->findChild<QLineEdit*>("account_confirm")->isVisibleTo(dialog));
        dialog->findChild<QLineEdit*>("account_email_entry")->setText(" new@dev.test ");
        dialog->findChild<QLineEdit*>("account_password")->setText(password);
        dialog->findChild<QLineEdit*>("account_confirm")->setText(confirm);
        f.button("account_submit", dialog)->invoke();
        // No wait here: the refusal is already shown when invoke() returns. The caption is still
        // "Create Account" and not "Working...", which tells that no request was begun.
        if (!sent) {
            QCOMPARE(f.text("account_status", dialog), status);
            QCOMPARE(f.button("account_submit", dialog)->text(), QStringLiteral("Create Account"));
            QVERIFY(!f.app->account_session().account_known());
            return;
        }
        // Read at once after invoke(), before the test waits for the reply. Later the dialog
        // closes and the button with it, so this caption can be seen only now.
        QCOMPARE(f.button("account_submit", dialog)->text(), QStringLiteral("Working..."));
        QTRY_VERIFY_WITH_TIMEOUT(f.app->account_session().account_known(), WAIT_MS);
        // The dialog closes by itself once the account is accepted; window() gives null as soon as
        // it is no longer visible.
        QTRY_VERIFY(!f.window("account_dialog"));
        QCOMPARE(f.app->account_session().account_email(), QStringLiteral("new@dev.test"));
        QVERIFY(store::load_session_token().has_value());
        QCOMPARE(f.button("account_nav_button")->text(), QStringLiteral("Account"));
    }

    void signInThenOfflineSignOut() {
        OnlineApp f;
        f.open();
        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));
        // The owner sees "Review" at once; the account bar names the account.
        QVERIFY(f.button("nav_review")->isVisibleTo(f.root.get()));
        QCOMPARE(f.button("account_nav_button")->text(), QStringLiteral("Owner"));
        QTRY_COMPARE(f.text("discover_account_caption"), QStringLiteral("OWNER ACCOUNT"));
        // The optional tells a missing token from a stored one; the second half also refuses a
        // stored but empty string.
        const auto token = store::load_session_token();
        QVERIFY(token && !token->empty());

        // The account window opens on "Close": a stray Enter closes it and signs nobody out.
        f.app->open_account_dialog();
        QDialog* account = f.window("account_dialog");
        QVERIFY(account);
        QCOMPARE(account->focusWidget()->objectName(), QStringLiteral("account_close"));
        QTest::keyClick(account->focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!f.window("account_dialog"));
        QVERIFY(f.app->account_session().account_known());

        // Prefilled next time: a new window after sign-out.
        f.app->show_review_submissions_page();
        f.point_at(unreachable_base());  // sign-out with the service unreachable
        // Created only now, so the "clear" calls it records belong to the sign-out below and not
        // to anything the sign-in did.
        VaultWatch vault;
        f.app->account_session().sign_out_account();
        // The credential store is told on a worker, never on the UI thread.
        QTRY_VERIFY_WITH_TIMEOUT(!vault.calls("clear").empty(), WAIT_MS);
        // Test slots run on the UI thread, so the id of the current thread stands for that thread
        // in the comparison.
        QVERIFY(vault.calls("clear").front() != std::this_thread::get_id());
        // Seeing the call in the hook does not mean that it has finished, so the disappearance of
        // the token is waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(!store::load_session_token().has_value(), WAIT_MS);
        QVERIFY(!f.app->account_session().account_known());
        // The sign-out began on the review page, which needs an owner; the user must end up on
        // Discover, with the review button hidden.
        QVERIFY(f.root->findChild<QWidget*>("discover_page"));
        QVERIFY(!f.button("nav_review")->isVisibleTo(f.root.get()));
        QCOMPARE(f.button("account_nav_button")->text(), QStringLiteral("Sign In"));
        // The fallback "x" makes the check strict: a missing key would give "x" and fail, so the
        // sign-out has to leave the key in place with an empty value.
        QCOMPARE(QString::fromStdString(f.app->settings().value("account_email", std::string("x"))),
                 QString());
        f.app->open_account_dialog();
        QCOMPARE(f.window("account_dialog")->findChild<QLineEdit*>("account_email_entry")->text(),
                 QString());
    }

    void signedInEmailIsPrefilled() {
        OnlineApp f;
        f.open();
        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));
        // Asks load_config() and not the controller's settings(), so the address has to be saved
        // and not just remembered by the running controller. This is the value that the form is
        // filled from later.
        QCOMPARE(
            QString::fromStdString(config::load_config().value("account_email", std::string())),
            QString::fromLatin1(OWNER));
        // The session is dropped locally (as after a 401); the form then offers the e-mail.
        f.app->account_session()._clear_account_session();
        f.app->open_account_dialog();
        QCOMPARE(f.window("account_dialog")->findChild<QLineEdit*>("account_email_entry")->text(),
                 QString::fromLatin1(OWNER));
    }

    void replyWithoutSessionTokenStoresNothing() {
        OnlineApp f(false);
        testing::LoopbackServer server;
        // The reply claims success and names an account but has no "session_token". The client
        // must go by the missing token and not by "ok", or it would show a signed-in user with
        // nothing to send in later requests.
        server.server().Post("/api/v1/auth/login", [](const httplib::Request&,
                                                      httplib::Response& res) {
            res.set_content(R"({"ok": true, "account": {"email": "a@b.c"}})", "application/json");
        });
        server.start();
        f.point_at(server.url("/api/v1"));
        f.open();
        f.app->open_account_dialog();
        QDialog* dialog = f.window("account_dialog");
        dialog->findChild<QLineEdit*>("account_email_entry")->setText("a@b.c");
        dialog->findChild<QLineEdit*>("account_password")->setText("x");
        f.button("account_submit", dialog)->invoke();
        QTRY_COMPARE_WITH_TIMEOUT(f.text("account_status", dialog),
                                  QStringLiteral("Quellor did not receive a valid session."),
                                  WAIT_MS);
        // The caption is back from its working state, so the user can try again in the same
        // dialog.
        QCOMPARE(f.button("account_submit", dialog)->text(), QStringLiteral("Sign In"));
        QVERIFY(!store::load_session_token().has_value());
        QVERIFY(!f.app->account_session().account_known());
        server.stop();
    }

    void rejectedTokenAtStartIsCleared() {
        OnlineApp f;
        // Stored before open(), so the read at start-up finds it and has it checked. The service
        // is running and answers, but it did not issue this token; the unreachable service is the
        // case of the next test.
        store::save_session_token(std::string("not-a-session"));
        f.open();
        QTRY_VERIFY_WITH_TIMEOUT(!store::load_session_token().has_value(), WAIT_MS);
        // No wait: once the token has left the vault, the check that rejected it must already
        // count as finished.
        QVERIFY(!f.app->account_session().check_running());
        f.app->show_discover_page();
        QCOMPARE(f.button("account_nav_button")->text(), QStringLiteral("Sign In"));
    }

    void unreachableServiceKeepsTokenWithoutEndlessChecks() {
        // The counterpart of the rejected token: no answer says nothing about the token, so it
        // must be kept, and the user gets a retry button instead of being signed out.
        OnlineApp f(false);
        f.point_at(unreachable_base());
        store::save_session_token(std::string("kept-token"));
        f.open();
        f.app->show_discover_page();
        // A check that could not be made is a state of its own: check_failed() is true although
        // the token is still held and no account is known.
        QTRY_VERIFY_WITH_TIMEOUT(f.app->account_session().check_failed(), WAIT_MS);
        QTRY_VERIFY(f.button("discover_account_retry"));
        // The page re-rendered after the check; it must not start another one by itself.
        QTest::qWait(200);
        QVERIFY(!f.app->account_session().check_running());
        QCOMPARE(store::load_session_token().value_or(""), std::string("kept-token"));
        QVERIFY(!f.app->account_session().account_known());
    }

    void discoverBrowseAndInstall() {
        OnlineApp f;
        f.open();
        auto* page = &f.app->discover_page();
        f.app->show_discover_page();
        QTRY_VERIFY_WITH_TIMEOUT(!page->shown_entries().empty(), WAIT_MS);
        auto* category = f.root->findChild<QComboBox*>("discover_category");
        QCOMPARE(category->itemText(0), QStringLiteral("All"));
        QStringList rest;
        // Starts at 1 because "All" is fixed at the top and takes no part in the sorting.
        for (int i = 1; i < category->count(); ++i) {
            rest << category->itemText(i);
        }
        QStringList sorted = rest;
        sorted.sort();
        // One comparison covers two rules. For "B, A" the sorted copy differs, and for "A, A" the
        // copy without duplicates is shorter, so equality means that the categories are in order
        // and listed once.
        sorted.removeDuplicates();
        QCOMPARE(rest, sorted);
        QVERIFY(!rest.isEmpty());
        // The cards are drawn after the entries are known, so their number is waited for. The
        // casts give both sizes the same type, which QCOMPARE needs.
        QTRY_COMPARE(
            static_cast<int>(f.root->findChildren<ui::CharacterCard*>("discover_card").size()),
            static_cast<int>(page->shown_entries().size()));

        // A search that nothing matches shows the empty box.
        f.root->findChild<QLineEdit*>("discover_search")->setText("zzzz-no-such-entry");
        QTRY_VERIFY_WITH_TIMEOUT(
            page->shown_entries().empty() && f.root->findChild<QWidget*>("discover_empty"),
            WAIT_MS);

        // Install the first remote entry from its page.
        f.root->findChild<QLineEdit*>("discover_search")->clear();
        QTRY_VERIFY_WITH_TIMEOUT(!page->shown_entries().empty(), WAIT_MS);
        // A copy, not a reference: the page's list may change while the test goes on to open and
        // install this entry, and the entry is needed again to compare ids.
        const config::Json entry = page->shown_entries().front();
        const QString catalog_id = QString::fromStdString(entry.value("catalog_id", std::string()));
        f.app->show_discover_character(catalog_id);
        QTRY_VERIFY_WITH_TIMEOUT(f.button("discover_entry_action"), WAIT_MS);
        QCOMPARE(f.button("discover_entry_action")->text(), QStringLiteral("Add to Quellor"));
        // One prepared answer, for the box that reports the result of the install.
        dialogs::script({{}});
        // The spy is connected before the button is pressed, so the signal cannot slip past. A
        // count of exactly 1 also shows that one press ends in one report.
        QSignalSpy installed(page, &ui::DiscoverPage::install_finished);
        f.button("discover_entry_action")->invoke();
        QTRY_COMPARE_WITH_TIMEOUT(installed.count(), 1, WAIT_MS);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Added to Quellor"));
        const auto all = f.app->stores().characters->list_characters();
        // The copy is found by "discover_source", which records the catalog entry it came from.
        // Its id cannot be used, because it must differ from the one in the entry.
        const auto copy = std::find_if(all.begin(), all.end(), [&](const config::Json& c) {
            return c.contains("discover_source");
        });
        QVERIFY(copy != all.end());
        QVERIFY(copy->value("id", std::string()) != entry["character"].value("id", std::string()));
        // The fallbacks in these checks are wrong answers on purpose. A missing "rights_confirmed"
        // would read as true, missing "installs" as -1 and a missing "version" as 0, so a field
        // that was not written fails the test. The copy starts private, with rights unconfirmed
        // and no installs, whatever the catalog entry says.
        QCOMPARE((*copy)["publishing"].value("status", std::string()), std::string("private"));
        QCOMPARE((*copy)["publishing"].value("rights_confirmed", true), false);
        QCOMPARE((*copy)["discover_stats"].value("installs", -1), 0);
        QCOMPARE((*copy)["discover_source"].value("catalog_id", std::string()),
                 catalog_id.toStdString());
        QVERIFY((*copy)["discover_source"].value("version", 0) >= 1);

        // The same entry is opened a second time. The page must now find the installed copy
        // through its source and offer to open it, not add another.
        f.app->show_discover_character(catalog_id);
        QTRY_VERIFY_WITH_TIMEOUT(f.button("discover_entry_action"), WAIT_MS);
        QCOMPARE(f.button("discover_entry_action")->text(), QStringLiteral("Open My Copy"));
    }

    // A catalog card's "Group" box puts the entry in the chat page's group tray on Discover.
    void discoverCardJoinsTheGroupTray() {
        OnlineApp f;
        f.open();
        auto* page = &f.app->discover_page();
        f.app->show_discover_page();
        QTRY_VERIFY_WITH_TIMEOUT(!page->shown_entries().empty(), WAIT_MS);
        const QString catalog_id = QString::fromStdString(
            page->shown_entries().front().value("catalog_id", std::string()));
        // The grid is drawn again as portraits arrive: each step looks the card up afresh.
        const auto group_box = [&]() -> QCheckBox* {
            // Gives null between two drawings, when no card for the entry exists. The waits below
            // therefore test the pointer before using it.
            ui::CharacterCard* card = card_of(f.root.get(), catalog_id);
            return card ? card->group_box() : nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(group_box(), WAIT_MS);
        // A QPointer turns null when the widget is deleted. Opening the page again may replace the
        // tray, and a plain pointer would then be left dangling.
        QPointer<QWidget> tray = f.root->findChild<QWidget*>("group_selection_tray");
        QVERIFY(tray);
        QVERIFY(tray->isHidden());
        group_box()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!tray->isHidden(), WAIT_MS);
        // One click must give one member: the chip is counted, since a visible tray alone could
        // hold the entry twice.
        QCOMPARE(tray->findChildren<QWidget*>("group_tray_chip").size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(group_box() && group_box()->isChecked(), WAIT_MS);

        // Drawn again while the entry is still being fetched: the card shown when it joins
        // is ticked, not the one that was clicked.
        group_box()->click();  // leaves the group at once
        QTRY_VERIFY_WITH_TIMEOUT(tray->isHidden(), WAIT_MS);
        // The click starts a new fetch, and the page is opened again without waiting for it, so
        // the grid is drawn again before the test has seen the entry join.
        group_box()->click();
        f.app->show_discover_page();
        QTRY_VERIFY_WITH_TIMEOUT(group_box() != nullptr, WAIT_MS);
        // Looked up afresh because the page was just opened again; the old tray may be gone.
        tray = f.root->findChild<QWidget*>("group_selection_tray");
        QTRY_VERIFY_WITH_TIMEOUT(tray && !tray->isHidden(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(group_box() && group_box()->isChecked(), WAIT_MS);
    }

    void installWithoutDefinitionSavesNothing() {
        OnlineApp f;
        f.open();
        // The id is unknown to the service, so asking for the definition fails. "remote" marks the
        // entry as one whose definition has to be fetched.
        const config::Json item = {{"catalog_id", "no-such-entry"}, {"remote", true}};
        dialogs::script({{}});
        QSignalSpy installed(&f.app->discover_page(), &ui::DiscoverPage::install_finished);
        f.app->discover_page().install_discover_item(item);
        // The signal also comes when the install fails, so it can be used to wait for either
        // result; the title of the box tells which one it was.
        QTRY_COMPARE_WITH_TIMEOUT(installed.count(), 1, WAIT_MS);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Discover unavailable"));
        for (const auto& character : f.app->stores().characters->list_characters()) {
            QVERIFY(!character.contains("discover_source"));
        }
    }

    void publicationPrechecksAndRetry() {
        OnlineApp f;
        f.open();
        auto& characters = *f.app->stores().characters;
        // Has just a name, so the scenario and image checks below must both fail for it.
        const auto bare = characters.save_character({{"name", "Bare"}});
        dialogs::script({{}, {}});
        // Signed out: the sign-in box, then the account dialog.
        f.app->open_publication_application(
            QString::fromStdString(bare.value("id", std::string())));
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Sign in required"));
        QVERIFY(f.window("account_dialog"));
        f.window("account_dialog")->close();
        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));

        // Checklist lines for what is missing.
        f.app->open_publication_application(
            QString::fromStdString(bare.value("id", std::string())));
        QDialog* window = f.window("publication_window");
        QVERIFY(window);
        QVERIFY(f.text("publication_check_scenario", window).startsWith(QStringLiteral("\u2717 ")));
        // Both missing items must be listed in one answer, so that the user need not submit
        // repeatedly to learn of them one by one.
        f.button("publication_submit", window)->invoke();
        const QString status = f.text("publication_status", window);
        QVERIFY(status.startsWith(QStringLiteral("Complete these before submitting:\n\u2022 ")));
        QVERIFY(status.contains(QStringLiteral("At least one starting scenario")));
        QVERIFY(status.contains(QStringLiteral("Character image included")));
        window->close();

        // A complete character: the service is down for the first attempt.
        const auto good = complete_character(characters, f.data.root() / "wren.png");
        const QString good_id = QString::fromStdString(good.value("id", std::string()));
        f.app->open_publication_application(good_id);
        window = f.window("publication_window");
        // Padded with spaces; the stored handle is later compared with "wren_maker", so it must be
        // trimmed before it is saved.
        window->findChild<QLineEdit*>("publication_handle")->setText(" wren_maker ");
        f.button("publication_submit", window)->invoke();
        // With the record complete and a handle given, the rights box is the one thing left, and
        // the refusal comes without a wait because nothing has been sent.
        QCOMPARE(f.text("publication_status", window),
                 QStringLiteral("Confirm that you have the rights to publish it."));
        window->findChild<QCheckBox*>("publication_rights")->setChecked(true);
        // The window is already open when the address changes, so the submission must take the
        // address at the time it is sent and not when the window was made.
        f.point_at(unreachable_base());
        f.button("publication_submit", window)->invoke();
        QTRY_VERIFY_WITH_TIMEOUT(
            f.text("publication_status", window)
                .startsWith(QStringLiteral("Submission failed: Could not reach")),
            WAIT_MS);
        QCOMPARE(f.button("publication_submit", window)->text(), QStringLiteral("Submit"));
        const auto after_failure = characters.get_character(good_id.toStdString());
        // The identifier must be in the stored record although the upload failed. It is kept here
        // to compare with the one after the retry.
        const std::string client_id =
            (*after_failure)["publishing"].value("client_submission_id", std::string());
        QVERIFY(!client_id.empty());
        QCOMPARE((*after_failure)["publishing"].value("creator_handle", std::string()),
                 std::string("wren_maker"));

        // The retry, with the service back, keeps the identifier and succeeds.
        f.point_at(f.service->api_base());
        dialogs::script({{}, {}});
        f.button("publication_submit", window)->invoke();
        QTRY_VERIFY_WITH_TIMEOUT(
            !dialogs::shown().empty() &&
                dialogs::shown().back().title == QStringLiteral("Submitted for review"),
            WAIT_MS);
        const auto submitted = characters.get_character(good_id.toStdString());
        // Both attempts belong to one submission. If the retry made a new identifier, the two
        // could no longer be told to be the same; this is why it is saved before the outcome is
        // known.
        QCOMPARE((*submitted)["publishing"].value("client_submission_id", std::string()),
                 client_id);
        QCOMPARE((*submitted)["publishing"].value("status", std::string()),
                 std::string("submitted"));
        // A second identifier, given by the service, beside the one made on this side. It appears
        // only after success and is the one shown to the user.
        const std::string server_id =
            (*submitted)["publishing"].value("server_submission_id", std::string());
        QVERIFY(!server_id.empty());

        // The stored state now stops a second application: a box with the service's identifier
        // comes up where the form did before.
        f.app->open_publication_application(good_id);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Submission pending"));
        QVERIFY(dialogs::shown().back().text.endsWith(QString::fromStdString(server_id)));
    }

    void previewWithoutHandleShowsLocalCreator() {
        OnlineApp f;
        f.open();
        const auto character =
            complete_character(*f.app->stores().characters, f.data.root() / "p.png");
        const QString id = QString::fromStdString(character.value("id", std::string()));
        f.app->preview_character_in_discover(id);
        // Done twice on purpose: the second preview must take the place of the first, which the
        // count of 1 at the end checks.
        f.app->preview_character_in_discover(id);
        const auto stored = f.app->stores().characters->get_character(id.toStdString());
        QCOMPARE((*stored)["publishing"].value("creator_handle", std::string()),
                 std::string("Local Creator"));
        // The page fills its list later, so the count below would be 0 if it were taken at once.
        QTRY_VERIFY_WITH_TIMEOUT(!f.app->discover_page().shown_entries().empty(), WAIT_MS);
        int previews = 0;
        for (const auto& entry : f.app->discover_page().shown_entries()) {
            previews += entry.value("local_preview", false) ? 1 : 0;
        }
        QCOMPARE(previews, 1);
    }

    void quickSecondSelectionWins() {
        OnlineApp f;
        f.open();
        // A second pending submission beside the seeded one.
        const std::string token = f.register_user("maker@dev.test");
        const auto character =
            complete_character(*f.app->stores().characters, f.data.root() / "m.png");
        online::AccountClient(token, f.service->api_base())
            .submit_character(character, "maker", f.data.root() / "m.png", "client-1");
        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));
        auto* booth = &f.app->review_booth();
        f.app->show_review_submissions_page();
        // Waits for the rows and for a detail as well, so that the load made on opening is over
        // and cannot be mistaken for one of the two loads below.
        QTRY_VERIFY_WITH_TIMEOUT(booth->review_submission_rows.size() >= 2 &&
                                     f.root->findChild<QLabel*>("review_detail_name"),
                                 WAIT_MS);
        auto* list = f.root->findChild<QListWidget*>("review_queue_list");
        // No event loop runs between these two calls, so the second load starts before the first
        // can deliver its answer. Going to row 1 first also makes row 0 a real change: setting a
        // row that is already current sends no signal.
        list->setCurrentRow(1);
        list->setCurrentRow(0);
        const std::string second = booth->review_submission_rows[0].value("id", std::string());
        const QString name = QString::fromStdString(
            booth->review_submission_rows[0].value("character_name", std::string()));
        // The selected id follows the click at once; the detail follows when its load is done. An
        // answer for another id has to be dropped by comparing it with this one.
        QCOMPARE(booth->review_selected_submission_id.value_or(""), second);
        QTRY_COMPARE_WITH_TIMEOUT(f.text("review_detail_name"), name, WAIT_MS);
        // Give the earlier load time to land; it must not replace the later one.
        QTest::qWait(300);
        QCOMPARE(f.text("review_detail_name"), name);
    }

    void reviewBoothRolesAndDecisions() {
        OnlineApp f;
        f.open();
        // An ordinary account sees the refusal and no queue.
        const std::string user_token = f.register_user("user@dev.test");
        // The token itself is not used: the user signs in through the dialog, with the password
        // that register_user() sets.
        QVERIFY(!user_token.empty());
        f.sign_in(QStringLiteral("user@dev.test"), QStringLiteral("user-password-1"));
        f.app->show_review_submissions_page();
        QCOMPARE(f.text("review_gate_text"), QStringLiteral("Owner authority required"));
        QVERIFY(!f.root->findChild<QListWidget*>("review_queue_list"));
        // The owner's sign-in follows immediately, without waiting for the vault to be cleared, so
        // what the sign-out still has to do must not undo it.
        f.app->account_session().sign_out_account();

        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));
        auto* booth = &f.app->review_booth();
        f.app->show_review_submissions_page();
        auto* list = f.root->findChild<QListWidget*>("review_queue_list");
        QVERIFY(list);
        // The notes box belongs to the detail, which arrives after the queue; the decision buttons
        // are not used before it is there.
        QTRY_VERIFY_WITH_TIMEOUT(f.root->findChild<QPlainTextEdit*>("review_notes"), WAIT_MS);

        // A blank rejection is refused and sends nothing; "No" sends nothing either.
        f.root->findChild<QPlainTextEdit*>("review_notes")->setPlainText("   ");
        f.button("review_reject")->invoke();
        QCOMPARE(f.text("review_decision_status"),
                 QStringLiteral("Enter review notes before rejecting."));
        // The first value is the answer to the question, here "No".
        dialogs::script({{false, {}}});
        dialogs::clear_shown();
        f.button("review_approve")->invoke();
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Publish character"));
        QVERIFY(!f.button("review_approve")->disabled());
        // The text is still the one from the refused rejection. Starting a decision would have
        // changed it, so this shows that "No" stopped before that point.
        QCOMPARE(f.text("review_decision_status"),
                 QStringLiteral("Enter review notes before rejecting."));

        // "Test in Chat" twice makes one review copy.
        const std::string selected = booth->review_selected_submission_id.value_or("");
        QVERIFY(!selected.empty());
        // The first round makes the copy and the second must find it again. The copy is looked up
        // by the submission id, and the count of records with "review_source" must stay at 1.
        for (int i = 0; i < 2; ++i) {
            f.button("review_test_in_chat")->invoke();
            QTRY_VERIFY_WITH_TIMEOUT(f.app->frame().active_page() == QStringLiteral("Chats"),
                                     WAIT_MS);
            QVERIFY(f.app->stores().characters->get_review_copy(selected).has_value());
            f.app->show_review_submissions_page();
            // Returning to the booth loads the detail again, so the button is waited for before
            // the next round presses it.
            QTRY_VERIFY_WITH_TIMEOUT(f.button("review_test_in_chat"), WAIT_MS);
        }
        int copies = 0;
        for (const auto& character : f.app->stores().characters->list_characters()) {
            copies += character.contains("review_source") ? 1 : 0;
        }
        QCOMPARE(copies, 1);

        // Raw definition window.
        f.button("review_raw_definition")->invoke();
        QDialog* raw = f.window("review_raw_window");
        QVERIFY(raw);
        // The definition is JSON, so its text has to begin with the brace of an object.
        QVERIFY(raw->findChild<QPlainTextEdit*>("review_raw_text")->toPlainText().startsWith('{'));
        raw->close();

        // Approve under "All": the same submission shows its completion box.
        auto* filter = f.root->findChild<QComboBox*>("review_filter");
        // Once approved, a submission is no longer pending. Under "All" it remains in the list and
        // can keep its selection, which the completion box depends on.
        filter->setCurrentText(QStringLiteral("All"));
        QTRY_VERIFY_WITH_TIMEOUT(f.button("review_approve"), WAIT_MS);
        // Changing the filter reloads the queue and may select another row, so the submission of
        // the earlier steps is chosen again by its id.
        booth->_review_load_submission(selected);
        QTRY_VERIFY_WITH_TIMEOUT(
            f.button("review_approve") && booth->review_selected_submission_id == selected,
            WAIT_MS);
        // Two boxes follow: "yes" to the question whether to publish, then the notice that the
        // review was saved.
        dialogs::script({{true, {}}, {}});
        f.button("review_approve")->invoke();
        QTRY_VERIFY_WITH_TIMEOUT(f.root->findChild<QWidget*>("review_complete"), WAIT_MS);
        QCOMPARE(booth->review_selected_submission_id.value_or(""), selected);
        QVERIFY(f.text("review_complete_text").contains(QStringLiteral("Published")));
        QVERIFY(!f.button("review_approve"));
        // Looks through the recorded boxes instead of taking the last one, so the check does not
        // depend on their order. The slug itself is not compared, as only the start of the text is
        // fixed.
        bool saw_saved = false;
        for (const auto& shown : dialogs::shown()) {
            saw_saved = saw_saved ||
                        (shown.title == QStringLiteral("Review saved") &&
                         shown.text.startsWith(QStringLiteral("Published to Discover.\n\nSlug: ")));
        }
        QVERIFY(saw_saved);

        // The filter is kept when the page is opened again.
        filter->setCurrentText(QStringLiteral("Rejected"));
        f.app->show_chats_page();
        f.app->show_review_submissions_page();
        // The combo box is looked up again, because the page was left and may have been built
        // anew; `filter` could point to a deleted widget.
        QCOMPARE(f.root->findChild<QComboBox*>("review_filter")->currentText(),
                 QStringLiteral("Rejected"));
        // The label is "Rejected" while the kept filter value is "rejected", so the two are
        // compared separately.
        QCOMPARE(booth->review_status_filter, QStringLiteral("rejected"));
    }

    // A catalog entry without a portrait (null, as the service stores it) opens and installs.
    void catalogEntryWithoutPortraitOpensAndInstalls() {
        OnlineApp f(false);
        ScriptedService service;
        // The null fields are present, so a default meant for a missing key does not cover them.
        // Code that reads a string or an object from them has to look at the type first.
        const config::Json entry = {
            {"slug", "plain"},
            {"name", "Plain Jane"},
            {"portrait_url", nullptr},
            {"initials", nullptr},
            {"stats", nullptr},
            {"character",
             {{"id", "plain-id"},
              {"name", "Plain Jane"},
              {"scenarios", {{{"title", "Dock"}, {"setup", "At the dock."}}}}}}};
        service.json("GET /api/v1/discover", {{"ok", true}, {"characters", {entry}}});
        service.json("GET /api/v1/discover/plain", {{"ok", true}, {"character", entry}});
        // Installing needs this route beside the two reads above; without it the service would
        // answer 404.
        service.json("POST /api/v1/discover/plain/install", {{"ok", true}});
        f.point_at(service.base());
        f.open();
        f.app->show_discover_character(QStringLiteral("plain"));
        QTRY_VERIFY_WITH_TIMEOUT(f.button("discover_entry_action"), WAIT_MS);
        QCOMPARE(f.text("discover_entry_name"), QStringLiteral("Plain Jane"));
        dialogs::script({{}});
        dialogs::clear_shown();
        QSignalSpy installed(&f.app->discover_page(), &ui::DiscoverPage::install_finished);
        f.button("discover_entry_action")->invoke();
        QTRY_COMPARE_WITH_TIMEOUT(installed.count(), 1, WAIT_MS);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Added to Quellor"));
    }

    // The sign-in finishes after its dialog was closed: the session still takes the account.
    void signInWhoseDialogClosedIsKept() {
        OnlineApp f(false);
        ScriptedService service;
        service.accept_sign_in("user");
        // Set before the dialog submits, so the login is caught however quickly it is sent.
        service.hold("POST /api/v1/auth/login");
        f.point_at(service.base());
        f.open();
        f.app->show_discover_page();
        f.app->open_account_dialog();
        QDialog* dialog = f.window("account_dialog");
        dialog->findChild<QLineEdit*>("account_email_entry")->setText("someone@dev.test");
        dialog->findChild<QLineEdit*>("account_password")->setText("password-1");
        f.button("account_submit", dialog)->invoke();
        // The request is now known to be at the service, so closing the dialog happens between the
        // question and the answer.
        QTRY_COMPARE_WITH_TIMEOUT(service.count("POST /api/v1/auth/login"), 1, WAIT_MS);
        dialog->close();
        // Runs the pending deletions, so the dialog is really gone and not just hidden when the
        // answer comes. A reply handled by the dialog itself would be lost here.
        quellor::testing::flush_deletions();
        service.release("POST /api/v1/auth/login");
        QTRY_VERIFY_WITH_TIMEOUT(f.app->account_session().account_known(), WAIT_MS);
        // The token comes from the scripted reply, so it must have reached the client through the
        // session and not through the dialog.
        QCOMPARE(f.app->account_client()->session_token(), std::string("scripted-token"));
        QCOMPARE(f.button("account_nav_button")->text(), QStringLiteral("Account"));
        // The Discover page on show learns the account too.
        QTRY_COMPARE_WITH_TIMEOUT(f.text("discover_account_email"),
                                  QStringLiteral("someone@dev.test"), WAIT_MS);
    }

    // A 401 that arrives after its window or list is gone still signs out.
    void rejectedTokenSignsOutAfterTheAskerIsGone() {
        OnlineApp f(false);
        ScriptedService service;
        service.accept_sign_in("owner");
        // The same refusal serves a read and an upload. Login and the account check keep
        // succeeding, so the user can sign in again for the second half.
        const config::Json refused = {{"ok", false}, {"error", "Session expired."}};
        service.json("GET /api/v1/review/submissions", refused, 401);
        service.json("POST /api/v1/submissions", refused, 401);
        f.point_at(service.base());
        f.open();

        // The queue load of a review page left before the answer.
        f.sign_in(QStringLiteral("someone@dev.test"), QStringLiteral("password-1"));
        service.hold("GET /api/v1/review/submissions");
        f.app->show_review_submissions_page();
        // The page may be left only after the request has arrived; otherwise the test might pass
        // without an answer ever being late.
        QTRY_COMPARE_WITH_TIMEOUT(service.count("GET /api/v1/review/submissions"), 1, WAIT_MS);
        f.app->show_chats_page();
        quellor::testing::flush_deletions();
        // Proves the precondition of this half: the list that asked no longer exists when the 401
        // is released.
        QVERIFY(!f.root->findChild<QListWidget*>("review_queue_list"));
        service.release("GET /api/v1/review/submissions");
        // The token is what the 401 speaks about, so it must be dropped even though no page is
        // left to show the error.
        QTRY_VERIFY_WITH_TIMEOUT(!f.app->account_session().token_held(), WAIT_MS);
        QVERIFY(!f.app->account_session().account_known());

        // An upload whose publication window was closed before the answer.
        f.sign_in(QStringLiteral("someone@dev.test"), QStringLiteral("password-1"));
        const auto character =
            complete_character(*f.app->stores().characters, f.data.root() / "u.png");
        f.app->open_publication_application(
            QString::fromStdString(character.value("id", std::string())));
        QDialog* window = f.window("publication_window");
        QVERIFY(window);
        window->findChild<QLineEdit*>("publication_handle")->setText("maker");
        window->findChild<QCheckBox*>("publication_rights")->setChecked(true);
        service.hold("POST /api/v1/submissions");
        f.button("publication_submit", window)->invoke();
        QTRY_COMPARE_WITH_TIMEOUT(service.count("POST /api/v1/submissions"), 1, WAIT_MS);
        window->close();
        // As with the queue above, the window has to be destroyed before the answer is let go.
        quellor::testing::flush_deletions();
        service.release("POST /api/v1/submissions");
        QTRY_VERIFY_WITH_TIMEOUT(!f.app->account_session().token_held(), WAIT_MS);
        QVERIFY(!f.app->account_session().account_known());
    }

    // Sign-in, and sign-in then sign-out, while the start-up vault read is still pending: the
    // kept token that arrives late never replaces what the user did.
    void latestSessionChangeWinsOverALateVaultRead_data() {
        QTest::addColumn<bool>("sign_out");
        // In both rows the user signs in while the read is held. What must remain afterwards
        // differs: the new session in one, no session in the other.
        QTest::newRow("sign in") << false;
        QTest::newRow("sign in, sign out") << true;
    }
    void latestSessionChangeWinsOverALateVaultRead() {
        QFETCH(bool, sign_out);
        OnlineApp f;
        // A session the service accepts, kept from an earlier run.
        store::save_session_token(f.register_user("earlier@dev.test"));
        VaultWatch vault;
        // Must be in place before open(), which starts the read.
        vault.hold_load();
        f.open();
        // The start-up read is now inside the hook, so the steps that follow certainly happen
        // before it returns the kept token.
        QTRY_VERIFY_WITH_TIMEOUT(!vault.calls("load").empty(), WAIT_MS);
        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));
        // Taken before the release. The kept token is also valid, so only a comparison of the
        // tokens can show that it was not adopted.
        const std::string signed_in = f.app->account_client()->session_token();
        if (sign_out) {
            f.app->account_session().sign_out_account();
        }
        vault.release_load();
        // A token adopted from the read would start its own check in the same step.
        QTRY_VERIFY_WITH_TIMEOUT(!f.app->account_session().check_running(), WAIT_MS);
        if (sign_out) {
            QVERIFY(!f.app->account_session().token_held());
            QVERIFY(!f.app->account_session().account_known());
            // The Discover store holds a token of its own, so clearing the account client alone
            // would not be enough.
            QVERIFY(f.app->discover_store()->session_token().empty());
        } else {
            QCOMPARE(f.app->account_client()->session_token(), signed_in);
            QCOMPARE(f.app->account_session().account_email(), QString::fromLatin1(OWNER));
        }
    }

    // Failed grid portraits are asked for again when the page is opened again, and a search
    // while a fetch runs still brings the new results their portraits.
    void gridPortraitsAreRetriedAndFollowTheSearch() {
        OnlineApp f(false);
        ScriptedService service;
        const QByteArray png = png_bytes();
        // Captures the image by value, because the handler runs on a server thread and is stored
        // in the service for as long as that lives.
        const auto serve_png = [png](const httplib::Request&, httplib::Response& res) {
            res.set_content(png.toStdString(), "image/png");
        };
        // Raised on a server thread and read by the test, hence atomic. It counts how often the
        // gamma image was asked for.
        std::atomic<int> gamma_requests{0};
        service.on("GET /p/alpha.png", serve_png);
        service.on("GET /p/beta.png", serve_png);
        service.on("GET /p/gamma.png",
                   [&gamma_requests, png](const httplib::Request&, httplib::Response& res) {
                       // The first request gets 503 and the second gets the image: the increment
                       // gives 1, then 2.
                       if (++gamma_requests == 1) {
                           res.status = 503;
                           return;
                       }
                       res.set_content(png.toStdString(), "image/png");
                   });
        const auto entry = [&service](const std::string& slug) {
            // Portrait addresses lead back to the same scripted server, so their requests can be
            // counted and held. For "alpha" the route is "GET /p/alpha.png".
            return config::Json{{"slug", slug},
                                {"name", slug},
                                {"portrait_url", service.server.url("/p/" + slug + ".png")},
                                {"character", {{"id", slug + "-id"}, {"name", slug}}}};
        };
        service.json(
            "GET /api/v1/discover",
            {{"ok", true}, {"characters", {entry("alpha"), entry("beta"), entry("gamma")}}});
        // Keeps the portrait fetch busy, so that the search below happens while it is running.
        service.hold("GET /p/alpha.png");
        f.point_at(service.base());
        f.open();
        auto* page = &f.app->discover_page();
        f.app->show_discover_page();
        QTRY_COMPARE_WITH_TIMEOUT(service.count("GET /p/alpha.png"), 1, WAIT_MS);

        // The fetch is held on alpha; the search shows beta alone.
        f.root->findChild<QLineEdit*>("discover_search")->setText("beta");
        QTRY_VERIFY_WITH_TIMEOUT(
            page->shown_entries().size() == 1 && card_of(f.root.get(), QStringLiteral("beta")),
            WAIT_MS);
        service.release("GET /p/alpha.png");
        // The image path is empty until a portrait has been set. The card is looked up twice in
        // the condition, since a redraw may have replaced it since the last turn.
        QTRY_VERIFY_WITH_TIMEOUT(
            card_of(f.root.get(), QStringLiteral("beta")) &&
                !card_of(f.root.get(), QStringLiteral("beta"))->portrait()->image_path().isEmpty(),
            WAIT_MS);

        // Gamma failed once: initials now, its portrait when the page is opened again.
        f.root->findChild<QLineEdit*>("discover_search")->clear();
        QTRY_VERIFY_WITH_TIMEOUT(card_of(f.root.get(), QStringLiteral("gamma")), WAIT_MS);
        // The count goes up before the 503 is sent, so it tells that the request was made; the
        // missing image is checked next.
        QTRY_COMPARE_WITH_TIMEOUT(gamma_requests.load(), 1, WAIT_MS);
        QVERIFY(card_of(f.root.get(), QStringLiteral("gamma"))->portrait()->image_path().isEmpty());
        // Opening the page again is what permits the retry; the failure must not have been
        // remembered as final.
        f.app->show_discover_page();
        QTRY_VERIFY_WITH_TIMEOUT(
            card_of(f.root.get(), QStringLiteral("gamma")) &&
                !card_of(f.root.get(), QStringLiteral("gamma"))->portrait()->image_path().isEmpty(),
            WAIT_MS);
        // Exactly two requests: the failure was not repeated by redraws in between, and the
        // success is not fetched again.
        QCOMPARE(gamma_requests.load(), 2);
    }

    // "Submit" has the standard look, and a submission id that is a number is recorded.
    void publicationAcceptsANumericSubmissionId() {
        OnlineApp f(false);
        ScriptedService service;
        service.accept_sign_in("user");
        // The id is a JSON number, not a string. Reading it as a string without looking at its
        // type would fail, although the service has accepted the submission.
        service.json("POST /api/v1/submissions",
                     {{"ok", true},
                      {"submission", {{"id", 4711}, {"submitted_at", "2025-01-01T00:00:00Z"}}}});
        f.point_at(service.base());
        f.open();
        f.sign_in(QStringLiteral("someone@dev.test"), QStringLiteral("password-1"));
        const auto character =
            complete_character(*f.app->stores().characters, f.data.root() / "n.png");
        const std::string id = character.value("id", std::string());
        f.app->open_publication_application(QString::fromStdString(id));
        QDialog* window = f.window("publication_window");
        QVERIFY(window);
        ui::RoundedButton* submit = f.button("publication_submit", window);
        QCOMPARE(ui::color_from_variant(submit->cget(QStringLiteral("bg"))), ui::color("button"));
        window->findChild<QLineEdit*>("publication_handle")->setText("maker");
        window->findChild<QCheckBox*>("publication_rights")->setChecked(true);
        dialogs::script({{}});
        // After this, a non-empty list means that the submission below has shown a box.
        dialogs::clear_shown();
        submit->invoke();
        QTRY_VERIFY_WITH_TIMEOUT(!dialogs::shown().empty(), WAIT_MS);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Submitted for review"));
        QVERIFY(dialogs::shown().back().text.endsWith(QStringLiteral("4711")));
        const auto stored = f.app->stores().characters->get_character(id);
        // Stored as text: 4711 arrives as a number and "4711" is kept, so the record has one form
        // whichever kind the service sends.
        QCOMPARE((*stored)["publishing"].value("server_submission_id", std::string()),
                 std::string("4711"));
        QCOMPARE((*stored)["publishing"].value("status", std::string()), std::string("submitted"));
    }

    // A click on "Loading review queue…" loads nothing, least of all a row of the old list.
    void clickWhileTheQueueLoadsLoadsNoStaleRow() {
        OnlineApp f;
        f.open();
        const std::string token = f.register_user("maker@dev.test");
        const auto character =
            complete_character(*f.app->stores().characters, f.data.root() / "m.png");
        online::AccountClient(token, f.service->api_base())
            .submit_character(character, "maker", f.data.root() / "m.png", "client-1");
        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));
        auto* booth = &f.app->review_booth();
        f.app->show_review_submissions_page();
        // A loaded detail means that the selection made on opening is done, so the choice of row 1
        // below is not overtaken by it.
        QTRY_VERIFY_WITH_TIMEOUT(booth->review_submission_rows.size() >= 2 &&
                                     f.root->findChild<QLabel*>("review_detail_name"),
                                 WAIT_MS);
        auto* list = f.root->findChild<QListWidget*>("review_queue_list");
        list->setCurrentRow(1);
        const std::string chosen = booth->review_selected_submission_id.value_or("");
        QCOMPARE(chosen, booth->review_submission_rows[1].value("id", std::string()));
        // The list is changed at once: its two or more rows give way to one line of text, which
        // the count of 1 checks before a reply can arrive.
        booth->_refresh_review_queue();
        QCOMPARE(list->count(), 1);
        list->setCurrentRow(0);  // the "Loading review queue…" row
        // Row 0 of the old list was another submission. Had the click been looked up there, the
        // selected id would have changed to it.
        QCOMPARE(booth->review_selected_submission_id.value_or(""), chosen);
        QTRY_VERIFY_WITH_TIMEOUT(booth->review_submission_rows.size() >= 2, WAIT_MS);
        // When the queue is back, the chosen submission is found by its id and selected again; it
        // was in row 1 and the order is the same.
        QTRY_COMPARE_WITH_TIMEOUT(list->currentRow(), 1, WAIT_MS);
    }

    // The service refuses a decision on a submission that changed after it was opened: the
    // booth says so and shows the submission as it is now.
    void changedSubmissionReloadsQueueAndDetail() {
        OnlineApp f(false);
        ScriptedService service;
        service.accept_sign_in("owner");
        const config::Json row = {{"id", "s1"},
                                  {"status", "pending"},
                                  {"character_name", "Wren"},
                                  {"creator_handle", "maker"}};
        // Stays the same for both reads of the queue, so the change is visible in the detail
        // alone.
        service.json("GET /api/v1/review/submissions",
                     {{"ok", true}, {"submissions", {row}}, {"counts", {{"pending", 1}}}});
        std::atomic<int> details{0};
        service.on("GET /api/v1/review/submissions/s1", [&details](const httplib::Request&,
                                                                   httplib::Response& res) {
            // The first read gives "Wren" and later ones "Wren Again", so the name on the page
            // tells whether the detail was loaded again. The counter is atomic because the handler
            // runs on a server thread.
            const std::string name = ++details == 1 ? "Wren" : "Wren Again";
            const config::Json submission = {
                {"id", "s1"},
                {"status", "pending"},
                {"character_name", name},
                {"character", {{"name", name}, {"summary", "Keeps the light."}}}};
            res.set_content(config::Json({{"ok", true}, {"submission", submission}}).dump(),
                            "application/json");
        });
        // Sent with status 409 and a code beside the text. The code names the reason independently
        // of the wording, while the text is what the reviewer gets to read.
        service.json("POST /api/v1/review/submissions/s1/decision",
                     {{"ok", false},
                      {"error", "This submission changed after you opened it."},
                      {"code", "SUBMISSION_CHANGED"}},
                     409);
        f.point_at(service.base());
        f.open();
        f.sign_in(QStringLiteral("someone@dev.test"), QStringLiteral("password-1"));
        f.app->show_review_submissions_page();
        QTRY_VERIFY_WITH_TIMEOUT(f.button("review_approve"), WAIT_MS);
        QCOMPARE(f.text("review_detail_name"), QStringLiteral("Wren"));
        dialogs::script({{true, {}}});
        f.button("review_approve")->invoke();
        // The new name can come only from a second read, so waiting for it also waits for the
        // reload to reach the page.
        QTRY_COMPARE_WITH_TIMEOUT(f.text("review_detail_name"), QStringLiteral("Wren Again"),
                                  WAIT_MS);
        // The reload draws the detail again, and the message must survive that, or the reviewer
        // would see changed contents without a reason.
        QCOMPARE(f.text("review_decision_status"),
                 QStringLiteral("Review failed: This submission changed after you opened it."));
        // One read on opening the page and one after the refusal; a third would mean that the
        // reload set off another.
        QCOMPARE(service.count("GET /api/v1/review/submissions"), 2);
        // The refusal must leave the submission open for a new decision, now on the contents just
        // loaded.
        QVERIFY(f.button("review_approve") && !f.button("review_approve")->disabled());
    }
};

// The class is declared in a .cpp file, so the output of moc for its Q_OBJECT has to be included
// below; without it the slots could not be found and the program would not link.
QUELLOR_UI_TEST_MAIN(OnlineUiTest)
#include "online_ui_test.moc"
