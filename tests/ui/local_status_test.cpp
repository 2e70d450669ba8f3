/*
 * Checks how the app finds out and shows whether the local engine answers, from the poller behind
 * the status chip to the status dialog and the trust center. Many tests run the controller against
 * a fake engine that can be stopped, restarted or slowed down; others build a LocalStatusPoller
 * alone, with lambdas for the model question, the change notice and the engine check. A check runs
 * on a worker and its answer comes back through the event loop, so tests wait for a state instead
 * of reading it at once. Several tests destroy the owner during a check, when the late answer has
 * to be dropped.
 */
#include <atomic>
#include <filesystem>
#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QTest>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "config/model_choices.h"
#include "fake_ollama/fake_engine.h"
#include "support/fake_opener.h"
#include "support/test_env.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/shell/local_status.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "app_fixture.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;
using quellor::ui::color;
using quellor::ui::RoundedButton;
namespace dialogs = quellor::ui::dialogs;

namespace {

// Reads the text colour from the widget's palette, so that a tone can be compared with the theme's
// colour of that name.
QColor foreground(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText);
}

// The controller against the fake engine, with helpers for the status windows.
struct Fixture : quellor::testing::AppOnFakeEngine {
    // Waits up to 10 seconds, because the window opens only after its own check of the engine has
    // come back. The result is null when no visible dialog of that name turns up, and callers
    // check for that before using it.
    QDialog* wait_for_dialog(const char* name) {
        QDialog* window = nullptr;
        const bool opened = QTest::qWaitFor(
            [&] {
                window = root->findChild<QDialog*>(name);
                return window != nullptr && window->isVisible();
            },
            10000);
        return opened ? window : nullptr;
    }
    // What a label shows: its text without the invisible break opportunities.
    QString text_of(QWidget* window, const char* name) const {
        return quellor::ui::without_path_breaks(window->findChild<QLabel*>(name)->text());
    }
    // Text and dot colour have to match together. The text pointer is tested first, so callers
    // that poll get false while there is no chip instead of a crash. The chip's text begins with a
    // blank, as in " LOCAL".
    bool chip_shows(const QString& text, const char* tone) const {
        return app->frame().status_text() && app->frame().status_text()->text() == text &&
               foreground(app->frame().status_dot()) == color(tone);
    }
};

}  // namespace

// The status poll and chip, the local status dialog and the trust center.
class LocalStatusTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void chip_follows_the_engine_going_away_and_coming_back() {
        Fixture f;
        f.app->show_chats_page();
        QVERIFY(f.chip_shows(" STARTING", "warning"));  // "checking" before the first answer
        // The short times of 0 and 20 ms let the poll follow each change below well within the
        // waits.
        f.app->local_status().start(std::chrono::milliseconds(0), std::chrono::milliseconds(20));
        // The chip looks the same for "checking" and "starting", so the state itself is read to
        // know that the first answer has arrived. The engine answers, but no model is active yet.
        QVERIFY(QTest::qWaitFor([&] { return f.app->local_status().state() == "starting"; }));
        QVERIFY(f.chip_shows(" STARTING", "warning"));

        // Nothing is told about the new model; the running poll has to notice it on its next
        // round.
        f.app->models().active_model = quellor::config::find_model_choice("lightweight")->model;
        QVERIFY(QTest::qWaitFor([&] { return f.chip_shows(" LOCAL", "success"); }, 10000));

        // The port is kept so that the engine can come back later at the address the app already
        // uses.
        const int port = f.engine.port();
        f.engine.stop();
        QVERIFY(QTest::qWaitFor([&] { return f.chip_shows(" OFFLINE", "danger"); }, 10000));
        // The accessible name has to carry the state too, since a screen reader cannot tell it
        // from the colour of the dot.
        QCOMPARE(QAccessible::queryAccessibleInterface(f.app->frame().status_chip())
                     ->text(QAccessible::Name),
                 QStringLiteral("Local AI status: offline"));

        // A new shell paints the current state at once.
        f.app->show_model_setup_choice();
        f.app->show_personas_page();
        // There is no wait here on purpose: a new chip that showed STARTING until the next poll
        // would fail.
        QVERIFY(f.chip_shows(" OFFLINE", "danger"));

        f.engine.start("127.0.0.1", port);
        QVERIFY(QTest::qWaitFor([&] { return f.chip_shows(" LOCAL", "success"); }, 10000));
        // With the engine still up, taking the model away must lead back to STARTING and not to
        // OFFLINE.
        f.app->models().active_model.reset();
        QVERIFY(QTest::qWaitFor([&] { return f.chip_shows(" STARTING", "warning"); }, 10000));
    }

    void states_from_one_check() {
        using quellor::ui::local_status_state_for;
        // The first argument says whether the engine answered, the second whether a model is
        // active. The second counts only when the first is true, so both offline cases are listed.
        QCOMPARE(local_status_state_for(false, false), QStringLiteral("offline"));
        QCOMPARE(local_status_state_for(false, true), QStringLiteral("offline"));
        QCOMPARE(local_status_state_for(true, false), QStringLiteral("starting"));
        QCOMPARE(local_status_state_for(true, true), QStringLiteral("ready"));
    }

    void one_check_in_flight_at_most() {
        QObject owner;
        std::atomic<bool> release{false};
        std::atomic<int> running{0};
        int changes = 0;
        // The lambdas are, in order, the question whether a model is active, the notice of a
        // change and the check itself. Here the model question says no and the check says yes,
        // which makes "starting" the state to expect.
        auto* poller = new quellor::ui::LocalStatusPoller(
            &owner, [] { return false; }, [&] { ++changes; },
            [&] {
                // The check holds on until the test releases it, so the three polls meet a check
                // that is still under way.
                ++running;
                quellor::testing::wait_until([&] { return release.load(); });
                return true;
            });
        poller->poll();
        poller->poll();
        poller->poll();
        QVERIFY(QTest::qWaitFor([&] { return running.load() == 1; }));
        // The extra polls are dropped and not queued: the count is 1 now and reaches only 2 after
        // the later poll, although poll was called four times in all.
        QCOMPARE(poller->checks_started(), 1);
        QVERIFY(poller->checking());
        // The state stays at its first value while the answer is out; it changes only when the
        // check is done.
        QCOMPARE(poller->state(), QStringLiteral("checking"));
        release = true;
        QVERIFY(QTest::qWaitFor([&] { return changes == 1; }));
        QVERIFY(!poller->checking());
        QCOMPARE(poller->state(), QStringLiteral("starting"));
        poller->poll();
        QVERIFY(QTest::qWaitFor([&] { return changes == 2; }));
        QCOMPARE(poller->checks_started(), 2);
    }

    void a_failing_check_counts_as_offline() {
        QObject owner;
        bool changed = false;
        auto* poller = new quellor::ui::LocalStatusPoller(
            &owner, [] { return true; }, [&] { changed = true; },
            []() -> bool { throw std::runtime_error("boom"); });
        // The model question says yes, so "offline" can come only from the check that throws. The
        // exception has to be caught on the worker, since one that leaves a thread's function ends
        // the program.
        poller->poll();
        QVERIFY(QTest::qWaitFor([&] { return changed; }));
        QCOMPARE(poller->state(), QStringLiteral("offline"));
    }

    void closing_mid_check_drops_the_answer() {
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
        // The owner sits in a unique_ptr so that it can be destroyed in the middle of the test.
        // The worker keeps references to the flags above, which is why they live in the test
        // function and not in the owner.
        auto owner = std::make_unique<QObject>();
        int changes = 0;
        auto* poller = new quellor::ui::LocalStatusPoller(
            owner.get(), [] { return true; }, [&] { ++changes; },
            [&] {
                quellor::testing::wait_until([&] { return release.load(); });
                finished = true;
                return true;
            });
        poller->poll();
        owner.reset();  // the poller goes while its worker waits
        release = true;
        // The test must not return before the worker is done, because the worker still uses the
        // local flags by reference.
        QVERIFY(QTest::qWaitFor([&] { return finished.load(); }));
        // One turn of the event loop delivers whatever the worker may have posted; only after that
        // does a count of 0 show that the answer was dropped.
        QTest::qWait(0);
        QCOMPARE(changes, 0);
    }

    void closing_the_main_window_mid_poll() {
        Fixture f;
        // A slow answer of 300 ms keeps the check open long enough for the window to be destroyed
        // during it.
        f.engine.set_version_delay(std::chrono::milliseconds(300));
        f.app->local_status().start(std::chrono::milliseconds(0), std::chrono::milliseconds(10));
        QVERIFY(QTest::qWaitFor([&] { return f.app->local_status().checking(); }));
        f.root.reset();
        // Root and the controller's window are gone by now, so the wait looks only at the engine's
        // own count. The test passes by getting through this and the events processed after it.
        QVERIFY(QTest::qWaitFor([&] { return f.engine.request_count("/api/version") > 0; }));
        QCoreApplication::processEvents();
    }

    void closing_the_main_window_mid_window_check() {
        // Each window checks the engine before it opens; the answer finds the main window gone.
        const std::pair<const char*, void (QuellorApp::*)()> windows[] = {
            {"local status", &QuellorApp::open_local_status},
            {"trust center", &QuellorApp::open_trust_center},
        };
        for (const auto& [what, open] : windows) {
            // Each pass destroys its main window, so each needs a fixture of its own.
            Fixture f;
            // Thirty seconds is far longer than the steps below take, so the answer cannot come
            // before root is gone.
            f.engine.set_version_delay(std::chrono::seconds(30));
            (f.app->*open)();
            // The window may go only after the request has reached the engine; otherwise the check
            // might not have started and the pass would prove nothing.
            QVERIFY2(QTest::qWaitFor([&] { return f.engine.request_count("/api/version") > 0; }),
                     what);
            f.root.reset();
            f.engine.stop();  // cuts the pause short, so the answer comes back now
            QCoreApplication::processEvents();
        }
    }

    void status_dialog_shows_a_fresh_check() {
        // active is the tag the engine is asked to run and selected the id of the choice in the
        // app's list. Either may be missing, and the model row has to cope with that.
        struct Case {
            const char* what;
            bool engine_up;
            std::optional<std::string> active;
            std::optional<std::string> selected;
            QString headline;
            const char* tone;
            QString ollama;
            QString model;
        };
        // An alias is used instead of the choice's own tag, so the display name has to be found
        // through the aliases too.
        const std::string cydonia_alias =
            quellor::config::find_model_choice("balanced_alt")->aliases.back();
        // The headline follows the engine and the model together, while the model row follows the
        // settings alone: the stopped case still names its model. A tag that is in no list is
        // shown as "Local AI".
        const Case cases[] = {
            {"running, no model", true, std::nullopt, std::nullopt,
             "Ollama connected; model not ready", "warning", "Connected",
             "No active model selected"},
            {"running with a known model", true, cydonia_alias, "balanced_alt", "Local AI ready",
             "success", "Connected", "Cydonia v4.3 24B"},
            {"running with an unknown tag", true, "someone/else:7b", std::nullopt, "Local AI ready",
             "success", "Connected", "Local AI"},
            {"stopped", false, cydonia_alias, "balanced_alt", "Local AI unavailable", "danger",
             "Not connected", "Cydonia v4.3 24B"},
        };
        for (const Case& c : cases) {
            Fixture f;
            f.app->models().active_model = c.active;
            f.app->models().selected_model_id = c.selected;
            // The address is read before the engine may be stopped, because the dialog has to show
            // it even when nobody answers there.
            const std::string api = f.engine.base_url();
            if (!c.engine_up) {
                f.engine.stop();
            }
            f.app->show_chats_page();
            quellor::testing::click(f.app->frame().status_chip());
            QDialog* window = f.wait_for_dialog("local_status_dialog");
            QVERIFY2(window != nullptr, c.what);
            QCOMPARE(window->windowTitle(), QStringLiteral("Local AI Status"));
            auto* headline = window->findChild<QLabel*>("local_status_headline");
            QCOMPARE(headline->text(), c.headline);
            QCOMPARE(foreground(headline), color(c.tone));
            QCOMPARE(f.text_of(window, "local_status_ollama"), c.ollama);
            QCOMPARE(f.text_of(window, "local_status_model"), c.model);
            QCOMPARE(f.text_of(window, "local_status_api"), QString::fromStdString(api));
            // Escape has to close the dialog at once, without a further turn of the event loop.
            QTest::keyClick(window, Qt::Key_Escape);
            QVERIFY(!window->isVisible());
        }
    }

    void status_dialog_leads_to_the_trust_center() {
        Fixture f;
        f.app->open_local_status();
        QDialog* status = f.wait_for_dialog("local_status_dialog");
        QVERIFY(status != nullptr);
        // A QPointer turns null when its object is deleted, so the check below tells a dialog that
        // is gone from one that is merely hidden.
        QPointer<QDialog> watched(status);
        quellor::testing::click(status->findChild<RoundedButton*>("local_status_trust_center"));
        QDialog* trust = f.wait_for_dialog("trust_center");
        QVERIFY(trust != nullptr);
        // The dialog may be deleted later than it closes, so pending deletions run before the
        // pointer is checked.
        quellor::testing::flush_deletions();
        QVERIFY(watched.isNull());
        QCOMPARE(trust->windowTitle(), QStringLiteral("Quellor Trust Center"));
    }

    void trust_center_rows_and_open_data() {
        Fixture f;
        f.app->open_trust_center();
        QDialog* window = f.wait_for_dialog("trust_center");
        QVERIFY(window != nullptr);
        QCOMPARE(window->minimumSize(), QSize(680, 560));
        auto* engine_row = window->findChild<QLabel*>("trust_center_engine");
        QCOMPARE(engine_row->text(), QStringLiteral("Connected"));
        QCOMPARE(foreground(engine_row), color("success"));
        QCOMPARE(f.text_of(window, "trust_center_api"),
                 QString::fromStdString(f.engine.base_url()));
        QCOMPARE(f.text_of(window, "trust_center_app_data"),
                 QString::fromStdString(f.data.app_dir().string()));
        QCOMPARE(f.text_of(window, "trust_center_model_data"),
                 QString::fromStdString((f.data.home() / ".ollama" / "models").string()));
        QCOMPARE(f.text_of(window, "trust_center_version"), QStringLiteral("Version 1.0.0"));
        QVERIFY(f.text_of(window, "trust_center_note").startsWith("Chats, characters, and local"));
        QVERIFY(window->findChild<QLabel*>("trust_center_app_data")->textInteractionFlags() &
                Qt::TextSelectableByMouse);

        // The data folder goes to the file manager as one argument.
        {
            // The inner block ends the fake opener before the case without a file manager begins.
            quellor::testing::FakeOpener opener(f.data.root() / "opener");
            quellor::testing::click(window->findChild<RoundedButton*>("trust_center_open_data"));
            QCOMPARE(opener.arguments(), std::vector<std::string>{f.data.app_dir().string()});
        }
        // Without a file manager the error box explains why.
        ScopedEnv no_path("PATH", (f.data.root() / "empty").string());
        // One default answer is queued for the error box, which is shown and answered during the
        // click.
        dialogs::script({{}});
        quellor::testing::click(window->findChild<RoundedButton*>("trust_center_open_data"));
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        QCOMPARE(dialogs::shown().front().title, QStringLiteral("Could not open folder"));
        // The text has to name the program that was looked for, so the user can tell what is
        // missing.
        QVERIFY(dialogs::shown().front().text.contains("xdg-open"));

        // The window is closed and opened again with the engine stopped, so the row must come from
        // a new check. It uses the warning tone here, where the status dialog uses danger for the
        // same state.
        f.engine.stop();
        quellor::testing::click(window->findChild<RoundedButton*>("trust_center_close"));
        f.app->open_trust_center();
        QVERIFY(QTest::qWaitFor([&] {
            // The row is looked up on every try, because the closed window may still exist for a
            // moment with its old "Connected" text.
            auto* row = f.root->findChild<QLabel*>("trust_center_engine");
            return row != nullptr && row->text() == QLatin1String("Not connected") &&
                   foreground(row) == color("warning");
        }));
    }

    void long_paths_wrap_between_their_parts_and_copy_plain() {
        Fixture f;
        // One folder name longer than the row, without a blank or a hyphen to break at.
        const std::filesystem::path models =
            f.data.root() / "models" /
            "engine.models.kept.in.one.very.long.folder.name.that.runs.on.and.on.and.on.gguf";
        // The variable is replaced before the window opens, so the model folder row shows this
        // long path instead of the default below the home folder.
        ScopedEnv models_env("OLLAMA_MODELS", models.string());
        f.root->show();
        f.app->open_trust_center();
        QDialog* window = f.wait_for_dialog("trust_center");
        QVERIFY(window != nullptr);
        quellor::testing::flush_deletions();
        for (const char* name :
             {"trust_center_api", "trust_center_app_data", "trust_center_model_data"}) {
            auto* shown = window->findChild<QLabel*>(name);
            // The text carries zero-width spaces, U+200B, as places where a line may break. They
            // are invisible, and text_of takes them out before the paths are compared.
            QVERIFY2(shown->text().contains(QChar(0x200B)), name);
            QVERIFY2(shown->textInteractionFlags() & Qt::TextSelectableByMouse, name);
        }
        QCOMPARE(f.text_of(window, "trust_center_model_data"),
                 QString::fromStdString(models.string()));
        // The long path fills its lines up to the label's width and runs past no edge.
        auto* shown = window->findChild<QLabel*>("trust_center_model_data");
        QVERIFY(shown->width() <= 430);
        const QFontMetrics metrics(shown->font());
        // Measures the rectangle the wrapped text needs at the label's width; the height of 10000
        // is only there so that it sets no limit. A part that cannot be broken would make the
        // result wider than the label.
        const QRect needed = metrics.boundingRect(QRect(0, 0, shown->width(), 10000),
                                                  Qt::TextWordWrap, shown->text());
        QVERIFY2(
            needed.width() <= shown->width(),
            qPrintable(
                QStringLiteral("%1 px of text in %2 px").arg(needed.width()).arg(shown->width())));
        QVERIFY(shown->height() >= shown->heightForWidth(shown->width()));
        const int lines = needed.height() / metrics.lineSpacing();
        const int full = metrics.horizontalAdvance(f.text_of(window, "trust_center_model_data"));
        // Guards against breaks that leave lines half empty. A path of 1000 px in a label of 430
        // px may take 1000 / 430 + 2 = 4 lines in whole numbers; the 2 covers the cut-off
        // remainder and one line lost to uneven breaks.
        QVERIFY2(lines <= full / shown->width() + 2, qPrintable(QString::number(lines)));

        // The address keeps its scheme whole.
        QVERIFY(window->findChild<QLabel*>("trust_center_api")
                    ->text()
                    .startsWith(QStringLiteral("http://\u200b1")));

        // Ctrl+C and the label's menu copy the plain path.
        shown->setSelection(0, static_cast<int>(shown->text().size()));
        // The clipboard is emptied before each way of copying, so the second check cannot pass on
        // what the first left there.
        QApplication::clipboard()->clear();
        QTest::keyClick(shown, Qt::Key_C, Qt::ControlModifier);
        // The selection includes the invisible break characters. If they were copied along, the
        // pasted text would no longer name the folder.
        QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(models.string()));
        QApplication::clipboard()->clear();
        QContextMenuEvent menu_event(QContextMenuEvent::Mouse, QPoint(2, 2),
                                     shown->mapToGlobal(QPoint(2, 2)));
        // The event is sent straight to the label, and the call returns with the menu open, so the
        // menu can be found as the active popup and used from here.
        QCoreApplication::sendEvent(shown, &menu_event);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu != nullptr);
        // The first entry of the menu is the one expected to copy.
        menu->actions().front()->trigger();
        QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(models.string()));
        // The menu is closed and pending deletions run, so no popup is left open when the fixture
        // goes.
        menu->close();
        quellor::testing::flush_deletions();
    }
};

QUELLOR_UI_TEST_MAIN(LocalStatusTest)
#include "local_status_test.moc"
