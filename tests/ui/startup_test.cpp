/*
 * Starts the controller with the engine running, stopped, missing or silent, and checks which
 * screen the window ends on. A test first prepares the data folder and, where they matter, the
 * engine address and saved settings, then creates the controller under a plain widget that owns
 * it. The check runs in the background, so screen_of reduces the current screen to one string and
 * wait_for_screen polls it while events are processed. Other tests cover the first persona made
 * from the user name, data that cannot be used, and the window's title and sizes.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <QLabel>
#include <QRegularExpression>
#include <QTest>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "app/startup_failure.h"
#include "config/model_choices.h"
#include "config/settings.h"
#include "support/engine_program_fixture.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::testing::EngineProgram;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

namespace {

// The id has to be a known model choice, because the lookup result is used directly.
std::string canonical_tag(const char* id) {
    return quellor::config::find_model_choice(id)->model;
}

// Without an id a JSON null is stored, meaning no model is selected. Call it after TempAppData is
// set up, so that the temporary settings are the ones changed, and before the controller is
// created.
void select_model(const std::optional<std::string>& id) {
    auto settings = quellor::config::load_config();
    settings["selected_model_id"] = id ? quellor::config::Json(*id) : quellor::config::Json();
    quellor::config::save_config(settings);
}

// The port was free when asked for and nothing is started on it here, so a check finds no running
// engine.
std::string unused_engine_address() {
    return "127.0.0.1:" + std::to_string(quellor::testing::free_loopback_port());
}

// What the window shows now: a placeholder route, a page title or a set-up screen title.
QString screen_of(QuellorApp* app) {
    if (!app->frame().current_screen()) {
        return {};
    }
    // The first match wins, so the order matters: an explicit placeholder, then the two set-up
    // screens, then a page title, and last the start and error titles.
    if (const QVariant placeholder = app->frame().current_screen()->property("placeholder");
        placeholder.isValid()) {
        return placeholder.toString();
    }
    if (app->frame().current_screen()->findChild<QWidget*>("engine_setup_screen")) {
        return QStringLiteral("show_engine_setup");
    }
    if (app->frame().current_screen()->findChild<QWidget*>("model_setup_choice_screen")) {
        return QStringLiteral("show_model_setup_choice");
    }
    if (const QString title = quellor::testing::shown_page_title(app->frame().page_host());
        !title.isEmpty()) {
        // The prefix keeps page titles apart from the other results, so a page could never be
        // mistaken for a set-up screen of the same name.
        return "page:" + title;
    }
    for (const char* name : {"startup_title", "engine_error_title"}) {
        if (auto* title = app->frame().current_screen()->findChild<QLabel*>(name)) {
            return title->text();
        }
    }
    // An unknown screen gives an empty string, so a wait simply goes on until its time runs out.
    return {};
}

// Returns as soon as the screen matches; the time limit is spent in full only on failure.
bool wait_for_screen(QuellorApp* app, const QString& expected, int timeout_ms = 20000) {
    return QTest::qWaitFor([&] { return screen_of(app) == expected; }, timeout_ms);
}

// Replaces the controller's default wait in the test where an engine program has to be started
// first.
constexpr quellor::engine::EngineStartWait kQuickStart{200, std::chrono::milliseconds(25)};

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given on every platform. The temporary stream is closed at
    // the end of the statement, so the file is complete when the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a start that cannot use its data finds on disk: the path it must leave untouched.
using BrokenData = std::function<std::filesystem::path(const TempAppData&)>;

}  // namespace

// Lets the function type travel through QVariant, which the test table's column and QFETCH need.
// The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(BrokenData)

// The start-up sequence on the real controller against the fake engine.
class StartupTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void running_engine_with_the_model_opens_the_chats_page() {
        // The order of these locals matters on the way out too: root and its controller go first,
        // then the address setting, the engine and finally the data folder.
        TempAppData data;
        quellor::fakes::FakeEngine engine;
        engine.start();
        engine.set_installed({canonical_tag("balanced_alt")});
        ScopedEnv host("OLLAMA_HOST", engine.base_url());
        select_model("balanced_alt");
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), false);
        // No event has been processed since the constructor, so the answer of the check cannot
        // have replaced the start screen yet.
        QCOMPARE(screen_of(app), QStringLiteral("Starting Quellor"));
        QCOMPARE(app->frame().current_screen()->findChild<QLabel*>("startup_status")->text(),
                 QStringLiteral("Checking your local AI..."));
        QVERIFY(wait_for_screen(app, "page:Chats"));
        QCOMPARE(app->models().active_model, canonical_tag("balanced_alt"));
        QCOMPARE(app->frame().active_page(), std::optional<QString>("Chats"));
        // The start screen leaves no trace in the history, so there is nothing to go back to from
        // Chats.
        QCOMPARE(app->frame().history().entries().size(), std::size_t{1});
    }

    void running_engine_without_the_model_opens_model_setup() {
        // No selection at all, and two ids whose models are not installed, as the engine offers
        // only the "lightweight" one. All three must lead to the same screen.
        const std::optional<std::string> selections[] = {std::nullopt, "powerful", "gone_model"};
        for (const auto& selected : selections) {
            TempAppData data;
            quellor::fakes::FakeEngine engine;
            engine.start();
            engine.set_installed({canonical_tag("lightweight")});
            ScopedEnv host("OLLAMA_HOST", engine.base_url());
            select_model(selected);
            auto root = std::make_unique<QWidget>();
            auto* app = new QuellorApp(root.get(), false);
            QVERIFY(wait_for_screen(app, "show_model_setup_choice"));
            // The installed model must not be taken silently in place of the selected one.
            QVERIFY(!app->models().active_model);
        }
    }

    void stopped_engine_is_started_then_the_chats_page_follows() {
        TempAppData data;
        ScopedEnv host("OLLAMA_HOST", unused_engine_address());
        // Put in place before the controller exists, since the controller looks for the program as
        // part of its check.
        EngineProgram program(data.root() / "bin", EngineProgram::Kind::Serves,
                              {canonical_tag("lightweight")});
        select_model("lightweight");
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), false, kQuickStart);
        QStringList seen;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QString now = screen_of(app);
                // Only changes are noted, so repeated polls of one screen add a single entry. A
                // set-up or error screen seen on the way would appear as an extra entry and fail
                // the comparison below.
                if (seen.isEmpty() || seen.last() != now) {
                    seen << now;
                }
                return now == QLatin1String("page:Chats");
            },
            20000));
        QVERIFY(program.started());
        QCOMPARE(seen, (QStringList{"Starting Quellor", "page:Chats"}));
    }

    void no_engine_program_opens_engine_setup() {
        TempAppData data;
        ScopedEnv host("OLLAMA_HOST", unused_engine_address());
        // The search path points to a folder that this test never creates, so no engine program
        // can be found through it.
        ScopedEnv path("PATH", (data.root() / "empty").string());
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), false);
        QVERIFY(wait_for_screen(app, "show_engine_setup"));
    }

    void engine_that_never_answers_offers_try_again() {
        TempAppData data;
        ScopedEnv host("OLLAMA_HOST", unused_engine_address());
        EngineProgram program(data.root() / "bin", EngineProgram::Kind::NeverAnswers);
        auto root = std::make_unique<QWidget>();
        // A much shorter wait than the default, so that giving up on a silent engine does not slow
        // the test down.
        auto* app = new QuellorApp(root.get(), false, {3, std::chrono::milliseconds(10)});
        QVERIFY(wait_for_screen(app, "Local AI engine problem"));
        QVERIFY(program.started());
        QCOMPARE(app->frame().current_screen()->findChild<QLabel*>("engine_error_message")->text(),
                 QStringLiteral("Quellor found Ollama but could not start it."));
        auto* retry = app->frame().current_screen()->findChild<quellor::ui::RoundedButton*>(
            "engine_error_retry");
        QCOMPARE(retry->text(), QStringLiteral("Try Again"));
        QCOMPARE(retry->cget("bg").value<QColor>(), quellor::ui::color("button"));  // not primary

        quellor::testing::click(retry);
        // The click goes back to the start screen at once, before the new check has an answer. The
        // button belongs to the replaced screen, so retry is not used after this.
        QCOMPARE(screen_of(app), QStringLiteral("Starting Quellor"));
        QVERIFY(wait_for_screen(app, "Local AI engine problem"));
        QCOMPARE(app->startup_checks_started(), 2);
        // Each attempt starts the program again. The second process id may turn up slightly after
        // the error screen, hence the wait.
        QVERIFY(QTest::qWaitFor([&] { return program.pids().size() == 2; }, 5000));
    }

    void setup_preview_opens_model_setup_without_any_engine_check() {
        TempAppData data;
        ScopedEnv host("OLLAMA_HOST", unused_engine_address());
        // A working program is available on purpose to show that it stays unused: the process id
        // checked at the end must be empty.
        EngineProgram program(data.root() / "bin", EngineProgram::Kind::Serves);
        select_model("lightweight");
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), true);
        // Checked without waiting, because the screen must already be there when the constructor
        // returns.
        QCOMPARE(screen_of(app), QStringLiteral("show_model_setup_choice"));
        QCOMPARE(app->startup_checks_started(), 0);
        QVERIFY(!app->models().active_model);
        QVERIFY(!program.pid());
    }

    void closing_the_window_during_the_check_drops_its_answer() {
        TempAppData data;
        quellor::fakes::FakeEngine engine;
        engine.start();
        engine.set_installed({canonical_tag("lightweight")});
        // The delay holds the first answer back long enough for the window to be destroyed while
        // the request is still open.
        engine.set_version_delay(std::chrono::milliseconds(200));
        ScopedEnv host("OLLAMA_HOST", engine.base_url());
        select_model("lightweight");
        auto root = std::make_unique<QWidget>();
        new QuellorApp(root.get(), false);
        QVERIFY(QTest::qWaitFor([&] { return engine.request_count("/api/version") > 0; }, 10000));
        root.reset();  // the window and its controller go while the worker waits
        // A later request shows that the worker carried on after the window was gone, so its
        // answer really does come too late.
        QVERIFY(QTest::qWaitFor([&] { return engine.request_count("/api/tags") > 0; }, 10000));
        // The worker's answer arrives after the controller is gone; nothing may receive it.
        QCoreApplication::processEvents();
    }

    void user_name_becomes_the_first_persona_once() {
        TempAppData data;
        auto settings = quellor::config::load_config();
        settings["user_name"] = "  Ada Lovelace ";
        quellor::config::save_config(settings);
        // Two starts on the same data folder: the second must find the persona of the first and
        // not add another.
        for (int start = 0; start < 2; ++start) {
            auto root = std::make_unique<QWidget>();
            auto* app = new QuellorApp(root.get(), true);
            const auto personas = app->stores().personas->list_personas();
            QCOMPARE(personas.size(), std::size_t{1});
            QCOMPARE(personas[0].value("name", ""), std::string("Ada Lovelace"));
            QCOMPARE(personas[0].value("address_as", ""), std::string("Ada Lovelace"));
            // The fallback "x" differs from the expected empty text, so a persona saved without
            // this key fails the check.
            QCOMPARE(personas[0].value("pronouns", "x"), std::string());
            QCOMPARE(quellor::config::load_config().value("default_persona_id", ""),
                     personas[0].value("id", ""));
        }
    }

    void blank_user_name_creates_no_persona() {
        TempAppData data;
        auto settings = quellor::config::load_config();
        // Nothing is left of this name after trimming, so it must count as not given.
        settings["user_name"] = "   ";
        quellor::config::save_config(settings);
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), true);
        QVERIFY(app->stores().personas->list_personas().empty());
        QVERIFY(quellor::config::load_config()["default_persona_id"].is_null());
    }

    void start_that_cannot_use_its_data_says_so_and_changes_nothing_data() {
        QTest::addColumn<BrokenData>("broken");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("named");  // the path the message names, under APPDATA
        // Bytes that are not an SQLite database (more than one page, like a damaged file).
        static const std::string garbage(9000, '\x5a');
        // The lambdas run after this function has returned; garbage is static, so it still exists
        // then and needs no capture.
        QTest::newRow("corrupt database") << BrokenData([](const TempAppData& data) {
            write_bytes(data.app_dir() / "quellor.db", garbage);
            return data.app_dir() / "quellor.db";
        }) << "Quellor cannot open your chats"
                                          << "Quellor/quellor.db";
        QTest::newRow("data folder is a file") << BrokenData([](const TempAppData& data) {
            write_bytes(data.app_dir(), garbage);
            return data.app_dir();
        }) << "Quellor cannot use its data folder"
                                               << "Quellor";
        QTest::newRow("data folder under a file") << BrokenData([](const TempAppData& data) {
            // Here the damage lies one level up: the file that must survive replaces the parent
            // folder, while the message still names the data folder beneath it.
            std::filesystem::remove_all(data.appdata());
            write_bytes(data.appdata(), garbage);
            return data.appdata();
        }) << "Quellor cannot use its data folder"
                                                  << "Quellor";
        QTest::newRow("character folder is a file") << BrokenData([](const TempAppData& data) {
            write_bytes(data.app_dir() / "characters", garbage);
            return data.app_dir() / "characters";
        }) << "Quellor cannot use its data folder"
                                                    << "Quellor/characters";
    }

    void start_that_cannot_use_its_data_says_so_and_changes_nothing() {
        QFETCH(BrokenData, broken);
        QFETCH(QString, title);
        QFETCH(QString, named);
        TempAppData data;
        // The damage is done before the program is opened, and the bytes are read back at once for
        // the comparison at the end.
        const std::filesystem::path kept = broken(data);
        const std::string before = read_bytes(kept);
        namespace dialogs = quellor::ui::dialogs;
        dialogs::script({});
        // Boxes recorded by an earlier test would spoil the count of one below.
        dialogs::clear_shown();
        // The warning is expected, and Qt Test fails the test if no matching message arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Quellor: opening the "));

        auto root = std::make_unique<QWidget>();
        QCOMPARE(quellor::app::open_quellor_app(root.get(), false), nullptr);

        // A copy, so that the recorded list can be cleared before the checks, which leave the
        // function as soon as one fails.
        const std::vector<dialogs::Shown> shown = dialogs::shown();
        dialogs::stop_scripting();
        dialogs::clear_shown();
        QCOMPARE(shown.size(), std::size_t{1});
        QCOMPARE(shown[0].kind, dialogs::Kind::Error);
        QCOMPARE(shown[0].title, title);
        const QString expected_path =
            QString::fromStdString((data.appdata() / named.toStdString()).string());
        // The line break after the path makes the match exact: a message naming
        // "Quellor/quellor.db" does not pass for the row that expects "Quellor".
        QVERIFY2(shown[0].text.contains(expected_path + QLatin1Char('\n')),
                 qPrintable(shown[0].text));
        QVERIFY(shown[0].text.contains(QLatin1String("start Quellor again")) ||
                shown[0].text.contains(QLatin1String("start it again")));
        // The path must still be a plain file, not replaced by a folder or a fresh database, and
        // its bytes must be unchanged.
        QVERIFY(std::filesystem::is_regular_file(kept));
        QCOMPARE(read_bytes(kept), before);
        // No engine check was started for a controller that never came up.
        QCOMPARE(root->findChildren<QuellorApp*>().size(), qsizetype{0});
    }

    void main_window_is_set_up() {
        TempAppData data;
        auto root = std::make_unique<QWidget>();
        new QuellorApp(root.get(), true);
        // Only the beginning is compared, so the words after the dash can change without breaking
        // this test.
        QVERIFY(root->windowTitle().startsWith(QString::fromUtf8("Quellor 1.0.0 \u2014 ")));
        QCOMPARE(root->size(), QSize(1240, 780));
        QCOMPARE(root->minimumSize(), QSize(980, 640));
        QVERIFY(!root->windowIcon().isNull());
    }
};

QUELLOR_UI_TEST_MAIN(StartupTest)
#include "startup_test.moc"
