/*
 * Throws exceptions through the ways a UI callback can start and checks that the user sees one
 * error box while the event loop keeps running. Two table-driven tests cover the wording each
 * exception type gets and the dispatch paths, the latter by handing a throwing action to a lambda
 * that drives a real widget, thread or timer. Two more build the whole application and break its
 * database through a second connection, then undo the damage and repeat the action. Most tests
 * read the boxes from the recording dialog seam, whose state is shared by the process and so reset
 * around each test; the repeating-timer test opens real ones.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "config/atomic_file.h"
#include "config/model_choices.h"
#include "engine/ollama_client.h"
#include "store/sqlite_db.h"
#include "store/store_error.h"
#include "support/test_env.h"
#include "ui/chat/chats_page.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/guarded_call.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/ui_callback_gate.h"
#include "ui_test_helpers.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro and Clang through __has_feature, so both
// spellings are tried. With neither, QUELLOR_LSAN stays undefined, which #if reads as 0.
#define QUELLOR_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELLOR_LSAN 1
#endif
#endif
#if QUELLOR_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace dialogs = quellor::ui::dialogs;
using quellor::app::QuellorApp;

namespace {

// Scripts the dialog seam for one test and forgets what it showed afterwards.
struct ScriptedDialogs {
    ScriptedDialogs() {
        // The record is emptied along with installing the empty script, so a test can compare
        // shown().size() with an absolute count.
        dialogs::script({});
        dialogs::clear_shown();
    }
    // Runs on early exits too: a failing QCOMPARE or QVERIFY returns from the test, and the next
    // one must not inherit this script or these boxes.
    ~ScriptedDialogs() {
        dialogs::stop_scripting();
        dialogs::clear_shown();
    }
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;
};

// Qt's widget code has no cleanup for an exception passing through it, so the little it held
// for that one event stays allocated. That is Qt's and expected; LeakSanitizer is told.
struct QtWidgetsUnwind {
    // Allocations made by this thread between disable and enable are not reported as leaks. Keep
    // the object's scope tight, because a real leak inside it goes unreported as well.
    QtWidgetsUnwind() {
#if QUELLOR_LSAN
        __lsan_disable();
#endif
    }
    ~QtWidgetsUnwind() {
#if QUELLOR_LSAN
        __lsan_enable();
#endif
    }
    // A copy would call __lsan_enable() a second time without a matching disable.
    QtWidgetsUnwind(const QtWidgetsUnwind&) = delete;
    QtWidgetsUnwind& operator=(const QtWidgetsUnwind&) = delete;
};

// Runs `action` on every key press it sees.
class KeyFilter : public QObject {
  public:
    explicit KeyFilter(std::function<void()> action) : action_(std::move(action)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Reacts to the press alone. QTest::keyClick() sends a press and a release, so one click
        // runs the action once and the test can expect a single box.
        if (event->type() == QEvent::KeyPress) {
            action_();
        }
        // Reached only if the action returned normally. The base class answers false, which lets
        // the key go on to the watched object.
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> action_;
};

// Each way a UI callback is dispatched, running `action` the way a user or a worker would.
using Dispatch = std::function<void(const std::function<void()>& action)>;

}  // namespace

// Lets a QTest column carry a Dispatch. The macro specializes a Qt template, so it has to stand
// outside any namespace.
Q_DECLARE_METATYPE(Dispatch)

// A failure inside a button, a frame, a worker's callback or a timer is shown to the user in a
// message box and the program goes on.
class UiFailureTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test calls this before the test of the same name, then runs that test once for each row.
    // The rows throw nothing while being built; they store callables that throw later.
    void failures_are_told_in_the_products_words_data() {
        QTest::addColumn<std::function<void()>>("failure");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("never_shown");

        QTest::newRow("refused store operation keeps its message")
            << std::function<void()>(
                   [] { throw quellor::store::StoreError("Message content cannot be empty."); })
            << "Quellor"
            << "Message content cannot be empty."
            << "";
        QTest::newRow("file error keeps its message") << std::function<void()>([] {
            throw quellor::config::FileError("Could not write the file /x/persona.json.");
        }) << "Quellor"
                                                      << "Could not write the file /x/persona.json."
                                                      << "";
        QTest::newRow("database error gets a product message")
            << std::function<void()>([] {
                   throw quellor::store::DatabaseError(
                       "Database error (BEGIN IMMEDIATE): database is locked");
               })
            << "Could not reach your chats"
            << "Quellor could not read or write its conversation database (quellor.db). Another "
               "program may be using it, or the disk may be full. Close other copies of Quellor, "
               "free some disk space and try again."
            << "database is locked";
        // The lookup result is dereferenced directly, so "balanced_alt" has to remain a known
        // model choice.
        const std::string tag = quellor::config::find_model_choice("balanced_alt")->model;
        QTest::newRow("engine error never shows a model tag")
            << std::function<void()>(
                   [tag] { throw quellor::engine::EngineError("Model " + tag + " failed", true); })
            << "Local AI problem"
            << QString::fromStdString("Model " + quellor::config::sanitize_model_display_text(tag) +
                                      " failed")
            << QString::fromStdString(tag);
        QTest::newRow("library exception text stays out")
            << std::function<void()>([] {
                   throw std::runtime_error(
                       "[json.exception.type_error.302] type must be boolean, but is null");
               })
            << "Something went wrong"
            << "Quellor could not finish that action. Your saved data has not been changed. "
               "Please try again."
            << "json";
        // An int is not a std::exception, so only a catch-all handler can deal with this row.
        QTest::newRow("exception of unknown type")
            << std::function<void()>([] { throw 42; }) << "Something went wrong"
            << "Quellor could not finish that action. Your saved data has not been changed. "
               "Please try again."
            << "42";
    }

    void failures_are_told_in_the_products_words() {
        QFETCH(std::function<void()>, failure);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, never_shown);
        ScriptedDialogs scripted;
        // Must come before the failure. It also makes the log line a requirement: Qt Test fails a
        // test whose ignored message never arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Quellor: an action failed: "));
        quellor::ui::run_guarded(failure);
        // Guards the front() below as well, since a failed comparison returns before an empty list
        // is read.
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        const dialogs::Shown& shown = dialogs::shown().front();
        QCOMPARE(shown.kind, dialogs::Kind::Error);
        QCOMPARE(shown.title, title);
        QCOMPARE(shown.text, text);
        // Every string contains the empty string, so an empty column has to skip this check
        // instead of failing it.
        if (!never_shown.isEmpty()) {
            QVERIFY(!shown.text.contains(never_shown));
        }
    }

    // Each row must have run its action by the time its dispatcher returns, because the test looks
    // at the recorded boxes right afterwards. Widgets and contexts are locals, so nothing is left
    // pending for the next row.
    void every_dispatch_point_is_guarded_data() {
        QTest::addColumn<Dispatch>("dispatch");
        QTest::newRow("button click") << Dispatch([](const std::function<void()>& action) {
            QWidget parent;
            auto* button = quellor::ui::button(&parent, "Save", action);
            quellor::testing::click(button);
        });
        QTest::newRow("button by keyboard") << Dispatch([](const std::function<void()>& action) {
            QWidget parent;
            auto* button = quellor::ui::button(&parent, "Save", action, true);
            QTest::keyClick(button, Qt::Key_Return);
        });
        QTest::newRow("clickable frame") << Dispatch([](const std::function<void()>& action) {
            QWidget parent;
            auto* frame = new quellor::ui::ClickableFrame(&parent, action);
            frame->resize(40, 20);
            quellor::testing::click(frame);
        });
        QTest::newRow("clickable card corner") << Dispatch([](const std::function<void()>& action) {
            QWidget parent;
            auto* frame = new QFrame(&parent);
            frame->resize(80, 60);
            quellor::ui::_round_frame_corners(frame, 14, std::nullopt, std::nullopt, action);
            // The click goes to the corner child, not to the frame, and finds it by object name.
            // Renaming that child breaks this row.
            quellor::testing::click(frame->findChild<QWidget*>("round_corner_top_left"),
                                    QPointF(1, 1));
        });
        QTest::newRow("worker callback through the gate")
            << Dispatch([](const std::function<void()>& action) {
                   QObject context;
                   auto gate = std::make_shared<quellor::ui::UiCallbackGate>(&context);
                   // An exception leaving a std::thread function would end the process through
                   // std::terminate, so the action must not throw on the worker. join() comes
                   // before sendPostedEvents() so that the callback is already queued for context
                   // when the queue is flushed.
                   std::thread worker([gate, action] { gate->post(action); });
                   worker.join();
                   QCoreApplication::sendPostedEvents(&context);
                   gate->close();
               });
        // Plain Qt connections, timers, filters and queued calls: guarded by the application.
        QTest::newRow("plain signal connection")
            << Dispatch([](const std::function<void()>& action) {
                   QPushButton button;
                   QObject::connect(&button, &QPushButton::clicked, action);
                   // Declared after the button and so destroyed first: leak tracking is back on
                   // before the button itself is torn down.
                   const QtWidgetsUnwind unwind;
                   // QTest prints this warning when delivery of its simulated event reports
                   // failure, as it does here once the exception has cut the delivery short. It is
                   // separate from the "refused" warning the test itself expects.
                   QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not accepted"));
                   QTest::mouseClick(&button, Qt::LeftButton);
               });
        QTest::newRow("plain timer") << Dispatch([](const std::function<void()>& action) {
            QObject context;
            bool ran = false;
            QTimer::singleShot(5, &context, [&ran, action] {
                // Set before the action, which throws; set afterwards it would stay false and the
                // wait would run out its five seconds.
                ran = true;
                action();
            });
            // On failure QVERIFY returns from this lambda only. The failure is recorded and the
            // test body continues with its own checks.
            QVERIFY(QTest::qWaitFor([&] { return ran; }, 5000));
        });
        QTest::newRow("event filter") << Dispatch([](const std::function<void()>& action) {
            QLineEdit field;
            KeyFilter filter(action);
            field.installEventFilter(&filter);
            const QtWidgetsUnwind unwind;
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not accepted"));
            QTest::keyClick(&field, Qt::Key_Escape);
        });
        QTest::newRow("queued call") << Dispatch([](const std::function<void()>& action) {
            QObject context;
            QMetaObject::invokeMethod(&context, action, Qt::QueuedConnection);
            // Delivers the queued call without running an event loop. Left undelivered, it would
            // be dropped when context is destroyed.
            QCoreApplication::sendPostedEvents(&context);
        });
        QTest::newRow("scheduled timer") << Dispatch([](const std::function<void()>& action) {
            QObject context;
            bool ran = false;
            // Unlike the plain timer row, the callback is wrapped by guarded() itself, so the
            // exception need not travel up to the application.
            QTimer::singleShot(0, &context, quellor::ui::guarded([&ran, action] {
                                   ran = true;
                                   action();
                               }));
            QVERIFY(QTest::qWaitFor([&] { return ran; }, 5000));
        });
    }

    void every_dispatch_point_is_guarded() {
        QFETCH(Dispatch, dispatch);
        ScriptedDialogs scripted;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refused"));
        // StoreError keeps its message, so the same word is looked for in the log and in the box
        // whichever path a row takes.
        dispatch([] { throw quellor::store::StoreError("refused"); });
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        QCOMPARE(dialogs::shown().front().text, QStringLiteral("refused"));
        // The loop goes on: a later event still runs.
        bool later = false;
        QTimer::singleShot(0, [&later] { later = true; });
        QVERIFY(QTest::qWaitFor([&] { return later; }, 5000));
    }

    void locked_database_is_told_and_the_app_keeps_running() {
        // Declared first and therefore destroyed last, after the root widget.
        quellor::testing::TempAppData data;
        ScriptedDialogs scripted;
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), true);
        app->show_chats_page();
        // A page action that stores something, behind a real button.
        auto* save = quellor::ui::button(app->frame().page_host(), "New chat", [app] {
            app->stores().conversations->create_conversation({.title = "Kept"});
        });
        save->setObjectName("test_save");
        {
            // Another program holds the database's write lock for the whole attempt.
            quellor::store::SqliteConnection other(app->stores().conversations->db_path());
            // EXCLUSIVE takes the lock at once instead of waiting for a first write, so the button
            // is certain to meet a locked database.
            other.exec("BEGIN EXCLUSIVE");
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("quellor.db\\) is in use by another program"));
            QTest::keyClick(save, Qt::Key_Space);
            // Released before the lists are read below, so those reads do not run into the lock
            // themselves.
            other.exec("ROLLBACK");
        }
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        QCOMPARE(dialogs::shown().front().title, QStringLiteral("Could not reach your chats"));
        QVERIFY(app->stores().conversations->list_conversations().empty());

        // Nothing was lost or left broken: the same button works once the lock is gone.
        QTest::keyClick(save, Qt::Key_Space);
        // The record accumulates, so a count still at one means the second attempt opened no box.
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        QCOMPARE(app->stores().conversations->list_conversations().size(), std::size_t{1});
        app->show_personas_page();
        QCOMPARE(app->frame().active_page(), std::optional<QString>("Personas"));
    }

    void a_timer_that_keeps_failing_opens_one_box_at_a_time() {
        // Real boxes. Like the generation pump, each run schedules the next one before it
        // fails, so the next run comes inside the open box's own event loop.
        dialogs::stop_scripting();
        QObject context;
        bool failing = true;
        // Declared before it is assigned so that the lambda can capture it by reference and
        // schedule itself again.
        std::function<void()> run;
        run = [&] {
            // Ends the chain: a run already scheduled when failing turns false returns without
            // scheduling another.
            if (!failing) {
                return;
            }
            QTimer::singleShot(5, &context, run);
            throw quellor::store::StoreError("refused");
        };
        QTimer::singleShot(0, &context, run);
        // Every 20 ms: note how many boxes are open and close the top one; stop failing after
        // ten rounds.
        int most_open = 0;
        int ticks = 0;
        QTimer watcher;
        watcher.setInterval(20);
        // Also fires inside an open box's nested event loop, which is how a box that blocks its
        // caller gets closed from here.
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            int open = 0;
            for (QWidget* window : QApplication::topLevelWidgets()) {
                open += window->isVisible() && qobject_cast<QDialog*>(window) != nullptr;
            }
            // Taken before the box is closed, so that the peak includes it.
            most_open = std::max(most_open, open);
            // Ticks 1 to 9 keep failing true; the tenth compares 10 < 10 and turns it off.
            failing = ++ticks < 10;
            // Null when no box is open at this tick. Closing continues after failing is false, so
            // a box opened by the last failure does not stay up.
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                box->done(QDialog::Rejected);
            }
        });
        watcher.start();
        // Both halves are needed: failures may have stopped while the last box is still open, and
        // between two failures there may be no box at all.
        QVERIFY(QTest::qWaitFor(
            [&] { return !failing && QApplication::activeModalWidget() == nullptr; }, 20000));
        watcher.stop();
        // Checks both directions: 0 would mean no box was seen, 2 that one opened on top of
        // another.
        QCOMPARE(most_open, 1);
    }

    void store_failure_behind_the_chats_search_timer_is_told() {
        quellor::testing::TempAppData data;
        ScriptedDialogs scripted;
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), true);
        app->stores().conversations->create_conversation({.title = "Kept"});
        app->show_chats_page();
        QLineEdit* search = app->chats_page().chats_search_field;
        // Reads the label afresh on each call, because the search runs from a timer and changes it
        // some time after setText().
        const auto section = [app] { return app->chats_page().chats_section_label->text(); };
        search->setText("kept");
        QVERIFY(QTest::qWaitFor([&] { return section() == "SEARCH RESULTS"; }, 10000));
        {
            // The conversations table is gone when clearing the search reads the list again.
            quellor::store::SqliteConnection other(app->stores().conversations->db_path());
            // Renaming makes a query on conversations fail while keeping its rows, so the reverse
            // rename restores the list intact.
            other.exec("ALTER TABLE conversations RENAME TO conversations_away");
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Quellor: an action failed: "));
            search->clear();
            // clear() only starts the timer, so the table has to stay away until the failure has
            // been recorded. Renaming it back sooner could let the read succeed.
            QVERIFY(QTest::qWaitFor([] { return !dialogs::shown().empty(); }, 10000));
            other.exec("ALTER TABLE conversations_away RENAME TO conversations");
        }
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        QCOMPARE(dialogs::shown().front().title, QStringLiteral("Could not reach your chats"));

        // The program goes on and the same timer works again.
        search->setText("kept");
        QVERIFY(QTest::qWaitFor([&] { return section() == "SEARCH RESULTS"; }, 10000));
        search->clear();
        // The heading returns only if this second clearing managed to read the list, the very step
        // that failed before.
        QVERIFY(QTest::qWaitFor([&] { return section() == "SAVED CONVERSATIONS"; }, 10000));
        QCOMPARE(app->chats_page().chats_count_label->text(), QStringLiteral("1 conversation"));
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included below for
// Q_OBJECT and the test slots to work.
QUELLOR_UI_TEST_MAIN(UiFailureTest)
#include "ui_failure_test.moc"
