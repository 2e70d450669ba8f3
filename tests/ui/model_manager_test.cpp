/*
 * Drives the model manager window through the real controller while a fake engine answers, so
 * labels, buttons, switching, installing and closing are checked end to end. A test builds a
 * Fixture from the installed tags and a starting model id, opens the window through it, and finds
 * a card's parts by object names made of a prefix and the model id. Opening, switching and
 * deleting need the event loop, so results are read only after a wait. The outcome is looked for
 * in three places that may differ for good reason: the controller's model state, the config on
 * disk and the stored conversation.
 */
#include <filesystem>
#include <memory>

#include <QDialog>
#include <QLabel>
#include <QTest>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "config/model_choices.h"
#include "config/settings.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"
#include "ui/chat/chat_page.h"
#include "ui/widgets/dialogs.h"
#include "ui/tools/model_manager.h"
#include "ui/widgets/rounded_button.h"
#include "app_fixture.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;
using quellor::ui::RoundedButton;
namespace dialogs = quellor::ui::dialogs;

namespace {

// The lookup result is dereferenced unchecked, so the id must be one of the known model choices.
std::string canonical_tag(const char* id) {
    return quellor::config::find_model_choice(id)->model;
}

// The entry's last alias (its ":latest" tag).
std::string latest_tag(const char* id) {
    // Calls back() on the alias list, so the choice must have at least one alias.
    return quellor::config::find_model_choice(id)->aliases.back();
}

// The controller against the fake engine, with the model manager's helpers.
struct Fixture : quellor::testing::AppOnFakeEngine {
    using AppOnFakeEngine::AppOnFakeEngine;

    // Opens the window and waits for it.
    QDialog* open() {
        app->open_model_manager();
        QDialog* window = nullptr;
        // The predicate stores what it finds in window as a side effect, so the last poll leaves
        // the pointer ready to return. After 10 seconds without a window the caller gets null.
        const bool opened = QTest::qWaitFor(
            [&] { return (window = root->findChild<QDialog*>("model_manager")) != nullptr; },
            10000);
        return opened ? window : nullptr;
    }
    // The label must exist: unlike button_of, this reads through the pointer, so pass only ids
    // that have a card in the window.
    QString state_of(QDialog* window, const char* id) const {
        return window->findChild<QLabel*>(QStringLiteral("model_state_") + id)->text();
    }
    RoundedButton* button_of(QDialog* window, const char* id) const {
        return window->findChild<RoundedButton*>(QStringLiteral("model_action_") + id);
    }
    // Waits until the window has gone (closed and deleted).
    bool closed(QDialog* window) const {
        // QPointer turns null when the dialog is destroyed, so a window that is merely hidden does
        // not count as closed. The raw pointer must not be used after this returns true.
        QPointer<QDialog> watched(window);
        return QTest::qWaitFor(
            [&] {
                // A window handed to deleteLater lives on until deferred deletions run, so each
                // poll flushes them before looking.
                quellor::testing::flush_deletions();
                return watched.isNull();
            },
            10000);
    }
};

}  // namespace

// The model manager window on the real controller against the fake engine.
class ModelManagerTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void cards_show_state_button_and_current_marker() {
        struct Case {
            const char* what;
            std::vector<std::string> installed;
            bool engine_up;
            // How many buttons in the whole window read "Use", not just those of the models listed
            // in states.
            int uses;
            std::vector<std::pair<const char*, QString>> states;
        };
        // The second case lists the lightweight model as installed but stops the engine, so it
        // must still show as not installed: the state comes from the engine's answer. The third
        // offers a lower-cased alias, which must not match, as tags are compared with their letter
        // case.
        const Case cases[] = {
            {"two installed, one by an alias",
             {canonical_tag("lightweight"), latest_tag("balanced_alt")},
             true,
             2,
             {{"lightweight", "Installed"},
              {"lightweight_alt", QString::fromUtf8("Not installed \u00b7 4.0 GB")},
              {"balanced", QString::fromUtf8("Not installed \u00b7 14.4 GB")},
              {"balanced_alt", QString::fromUtf8("Installed \u00b7 Current")},
              {"powerful", QString::fromUtf8("Not installed \u00b7 43.0 GB")}}},
            {"engine not answering",
             {canonical_tag("lightweight")},
             false,
             0,
             {{"lightweight", QString::fromUtf8("Not installed \u00b7 3.5 GB")},
              {"balanced_alt", QString::fromUtf8("Not installed \u00b7 14.0 GB \u00b7 Current")}}},
            {"a tag in other letter case is not the model",
             {QString::fromStdString(latest_tag("balanced_alt")).toLower().toStdString()},
             true,
             0,
             {{"balanced_alt", QString::fromUtf8("Not installed \u00b7 14.0 GB \u00b7 Current")}}},
        };
        for (const Case& c : cases) {
            Fixture f(c.installed, "balanced_alt");
            if (!c.engine_up) {
                // Stopped after the controller is built but before the window opens, so the
                // window's own question to the engine goes unanswered.
                f.engine.stop();
            }
            QDialog* window = f.open();
            QVERIFY2(window != nullptr, c.what);
            QCOMPARE(window->windowTitle(), QStringLiteral("Quellor Models"));
            QCOMPARE(window->minimumSize(), QSize(600, 420));
            for (const auto& [id, state] : c.states) {
                QCOMPARE(f.state_of(window, id), state);
                // "Not installed" does not start with "Installed", so the prefix alone decides
                // which button text is expected, with or without the "Current" marker after it.
                const bool installed = state.startsWith(QLatin1String("Installed"));
                QCOMPARE(f.button_of(window, id)->text(),
                         installed ? QStringLiteral("Use") : QStringLiteral("Install"));
            }
            int uses = 0;
            int installs = 0;
            // Counts by text over all rounded buttons, so a button with another caption adds to
            // neither sum. The total of 5 shows that every model has one action, including those a
            // case does not list.
            for (auto* button : window->findChildren<RoundedButton*>()) {
                uses += button->text() == QLatin1String("Use");
                installs += button->text() == QLatin1String("Install");
            }
            QCOMPARE(uses + installs, 5);
            QCOMPARE(uses, c.uses);
            // Here a non-zero uses stands for "lightweight is installed". That holds for these
            // cases, as only the first has any "Use" button and lightweight is among them; a new
            // case must keep to it or this expectation breaks.
            QCOMPARE(f.button_of(window, "lightweight")->accessibleName(),
                     (uses ? QStringLiteral("Use ") : QStringLiteral("Install ")) +
                         QStringLiteral("Smart Lemon Cookie 7B"));
        }
    }

    void switching_records_the_model_on_the_open_conversation() {
        // An open conversation gets the new model; without one only the settings change.
        for (const bool chat_open : {true, false}) {
            // The lightweight model is present only under its alias, so the active model checked
            // below must be that alias and not the canonical tag.
            Fixture f({latest_tag("lightweight"), canonical_tag("balanced_alt")}, "balanced_alt");
            const std::string conversation =
                f.app->stores().conversations->create_conversation({.model_id = "balanced_alt"});
            // The conversation exists in both rounds; what makes it the open one is the chat
            // page's current id.
            if (chat_open) {
                f.app->chat_page().state().current_conversation_id = conversation;
            }
            QDialog* window = f.open();
            QVERIFY(window != nullptr);
            // Keyboard: the first card's button has the focus and Space presses it.
            RoundedButton* use = f.button_of(window, "lightweight");
            QCOMPARE(use->focusPolicy(), Qt::StrongFocus);
            QTest::keyClick(use, Qt::Key_Space);
            // The window goes away only once the switch is done, so this wait must come before the
            // checks on state, config and conversation.
            QVERIFY(f.closed(window));
            QCOMPARE(f.app->models().selected_model_id, std::optional<std::string>("lightweight"));
            QCOMPARE(f.app->models().active_model,
                     std::optional<std::string>(latest_tag("lightweight")));
            // dump() gives JSON text, so the expected string carries its own quotes.
            QCOMPARE(quellor::config::load_config()["selected_model_id"].dump(),
                     std::string("\"lightweight\""));
            QCOMPARE(f.app->stores()
                         .conversations->get_conversation(conversation)
                         ->value("model_id", ""),
                     std::string(chat_open ? "lightweight" : "balanced_alt"));
        }
    }

    void a_failed_settings_write_keeps_the_window_open() {
        Fixture f({canonical_tag("lightweight")}, "balanced_alt");
        // An open conversation is needed here: without one its model would stay unchanged anyway,
        // and the last check would prove nothing.
        const std::string conversation =
            f.app->stores().conversations->create_conversation({.model_id = "balanced_alt"});
        f.app->chat_page().state().current_conversation_id = conversation;
        // A folder where config.json belongs: the rename over it fails.
        const auto config_path = f.data.app_dir() / "config.json";
        // The file has to go first, since a folder cannot be created under a name a file holds.
        // The inner folder keeps the new one from being empty.
        std::filesystem::remove(config_path);
        std::filesystem::create_directories(config_path / "blocked");
        dialogs::script({{}});
        QDialog* window = f.open();
        quellor::testing::click(f.button_of(window, "lightweight"));
        QVERIFY(QTest::qWaitFor([] { return !dialogs::shown().empty(); }, 10000));
        QCOMPARE(dialogs::shown().front().title, QStringLiteral("Could not save settings"));
        QVERIFY(window->isVisible());
        // The button must be usable again after the failure, so the user can retry from the same
        // window.
        QVERIFY(!f.button_of(window, "lightweight")->disabled());
        // The switch itself holds for this run; the chat keeps its model.
        QCOMPARE(f.app->models().selected_model_id, std::optional<std::string>("lightweight"));
        QCOMPARE(f.app->models().active_model,
                 std::optional<std::string>(canonical_tag("lightweight")));
        QCOMPARE(
            f.app->stores().conversations->get_conversation(conversation)->value("model_id", ""),
            std::string("balanced_alt"));
    }

    void install_opens_the_download_screen_without_saving() {
        Fixture f({canonical_tag("lightweight")}, "lightweight");
        // The download stays under way for the whole test.
        quellor::fakes::PullScript slow;
        slow.delay_between = std::chrono::seconds(60);
        // Set before the click, so the script is in place when the pull arrives.
        f.engine.set_pull(slow);
        QDialog* window = f.open();
        quellor::testing::click(f.button_of(window, "powerful"));
        QVERIFY(f.closed(window));
        QVERIFY(f.app->frame().current_screen()->findChild<QWidget*>("model_download_screen") !=
                nullptr);
        // The choice in memory moves to the new model at once, while the config read below still
        // names the old one.
        QCOMPARE(f.app->models().selected_model_id, std::optional<std::string>("powerful"));
        QCOMPARE(f.app->models().active_model,
                 std::optional<std::string>(canonical_tag("powerful")));
        // Written only once the download finishes.
        QCOMPARE(quellor::config::load_config()["selected_model_id"].dump(),
                 std::string("\"lightweight\""));
    }

    void leaving_an_install_unfinished_keeps_the_installed_model() {
        Fixture f({canonical_tag("lightweight")}, "lightweight");
        f.app->models().hardware = quellor::engine::HardwareInfo{};
        // press checks isVisible(), which is false for any child of a window that was never shown.
        f.root->show();
        // A failing QVERIFY2 in here returns from the lambda only; the test is marked failed but
        // carries on with its next line.
        const auto press = [&](const char* name) {
            auto* button = f.app->frame().current_screen()->findChild<RoundedButton*>(name);
            QVERIFY2(button != nullptr && button->isVisible() && !button->disabled(), name);
            quellor::testing::click(button);
            quellor::testing::flush_deletions();
        };
        const auto on = [&](const char* screen) {
            return QTest::qWaitFor(
                [&] { return f.app->frame().current_screen()->findChild<QWidget*>(screen); },
                10000);
        };
        QDialog* window = f.open();
        QVERIFY(window != nullptr);
        // Using the model that is already selected settles active_model on its installed tag,
        // giving the later install a known state to fall back to.
        quellor::testing::click(f.button_of(window, "lightweight"));
        QVERIFY(f.closed(window));
        QCOMPARE(f.app->models().active_model,
                 std::optional<std::string>(canonical_tag("lightweight")));

        window = f.open();
        QVERIFY(window != nullptr);
        quellor::testing::click(f.button_of(window, "powerful"));
        QVERIFY(f.closed(window));
        QVERIFY(on("model_download_screen"));
        press("download_secondary");  // "Back to Models"
        QVERIFY(on("model_selection_screen"));
        press("selection_back");  // "Cancel"
        QTRY_COMPARE_WITH_TIMEOUT(quellor::testing::shown_page_title(f.app->frame().page_host()),
                                  QStringLiteral("Chats"), 10000);
        // Install had moved both values to "powerful", which the engine never got. Cancelling must
        // bring back the installed model in both.
        QCOMPARE(f.app->models().selected_model_id, std::optional<std::string>("lightweight"));
        QCOMPARE(f.app->models().active_model,
                 std::optional<std::string>(canonical_tag("lightweight")));
    }

    void unknown_keys_are_ignored_and_escape_closes() {
        Fixture f({canonical_tag("lightweight")}, "lightweight");
        QDialog* window = f.open();
        auto* manager = window->findChild<quellor::ui::ModelManager*>();
        manager->use_model_from_manager("no_such_model");
        manager->install_model_from_manager("no_such_model");
        // Lets anything the two calls may have queued run first, so the checks below would see a
        // late close or switch.
        QCoreApplication::processEvents();
        QVERIFY(window->isVisible());
        QCOMPARE(f.app->models().selected_model_id, std::optional<std::string>("lightweight"));
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(f.closed(window));
    }

    void closing_the_window_while_switching_drops_the_answer() {
        Fixture f({canonical_tag("lightweight")}, "balanced_alt");
        QDialog* window = f.open();
        // Opening the window can itself ask for the tags, so only requests beyond this count
        // belong to the switch.
        const int before = f.engine.request_count("/api/tags");
        quellor::testing::click(f.button_of(window, "lightweight"));
        // Closed straight after the click with no wait between, so the engine's answer finds no
        // window to report to.
        window->close();
        QVERIFY(f.closed(window));
        QVERIFY(
            QTest::qWaitFor([&] { return f.engine.request_count("/api/tags") > before; }, 10000));
        // The request count rises at the engine's end; this turn of the event loop gives an answer
        // the chance to be delivered before the model is checked.
        QCoreApplication::processEvents();
        QCOMPARE(f.app->models().selected_model_id, std::optional<std::string>("balanced_alt"));
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output is included below, after the class
// definition it needs.
QUELLOR_UI_TEST_MAIN(ModelManagerTest)
#include "model_manager_test.moc"
