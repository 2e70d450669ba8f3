/*
 * Runs the engine installation screen from the first press of its button to the next screen:
 * download, checksum, unpacking, start of the engine and the step to model setup. The fixture
 * turns the search path, the engine address, the download addresses and the download folder
 * towards temporary places before the screen opens. Tests publish an archive, show the screen,
 * press the button and wait for the title to change. The installed engine is a separate process,
 * so it writes down its process id and the fixture ends it by that id.
 */
#include <signal.h>

#include <fstream>
#include <memory>

#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "engine/engine_control.h"
#include "support/download_host.h"
#include "support/engine_program_fixture.h"
#include "support/test_env.h"
#include "ui/widgets/rounded_button.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::testing::DownloadHost;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;
using quellor::ui::RoundedButton;

namespace {

// A machine without the engine: empty search path, nobody on the engine address, and the
// vendor's download host played by a loopback server.
struct Fixture {
    // The order of the members matters: data comes first because the next ones take their paths
    // from it, and the controller comes last so that it is built with PATH and OLLAMA_HOST already
    // replaced.
    TempAppData data;
    ScopedEnv path{"PATH", (data.root() / "empty").string()};
    ScopedEnv host{"OLLAMA_HOST",
                   "127.0.0.1:" + std::to_string(quellor::testing::free_loopback_port())};
    std::filesystem::path pid_file = data.root() / "engine.pid";
    DownloadHost downloads;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    QuellorApp* app = new QuellorApp(root.get(), true, {200, std::chrono::milliseconds(25)});

    Fixture() {
        std::filesystem::create_directories(data.root() / "empty");
        std::filesystem::create_directories(data.root() / "tmp");
        // The archive and its checksum both have to come from the loopback host, and the options
        // are set here so that they are in place before a test opens the screen.
        app->setup_options().engine_install.url = downloads.url();
        app->setup_options().engine_install.checksum_url = downloads.checksum_url();
        app->setup_options().engine_install.download_dir = data.root() / "tmp";
    }
    // The window goes first, and then the engines that were started are ended. The file may hold
    // several ids, one for each start; if no engine ever ran, the file is missing, the first read
    // fails and the loop does nothing.
    ~Fixture() {
        root.reset();
        std::ifstream in(pid_file);
        long id = 0;
        while (in >> id) {
            ::kill(static_cast<pid_t>(id), SIGTERM);
        }
    }

    // Packs a shell script as the engine program. With "serve" it appends its own process id to
    // the pid file, and exec then replaces the shell by the fake engine under the same id, so the
    // recorded id is the engine's. Other commands are passed on without a record. Mode 0755 keeps
    // the script executable after unpacking.
    std::string archive() const {
        const std::string script = "#!/bin/sh\n[ \"$1\" = serve ] && echo $$ >> '" +
                                   pid_file.string() + "'\nexec '" + QUELLOR_FAKE_OLLAMA_PATH +
                                   "' \"$@\"\n";
        return quellor::testing::make_tgz({{"bin/ollama", script, 0755, ""}});
    }

    // Looks the label up afresh on the current screen and gives an empty string when it is not
    // there, so title_becomes can keep asking while screens change.
    QString text(const char* name) const {
        auto* l = app->frame().current_screen()->findChild<QLabel*>(name);
        return l ? l->text() : QString();
    }
    RoundedButton* button() const {
        return app->frame().current_screen()->findChild<RoundedButton*>("engine_button");
    }
    // Keeps the event loop running while it waits, so progress reported by the installation can
    // reach the screen. It returns as soon as the title matches and gives up after 30 seconds.
    bool title_becomes(const QString& title) const {
        return QTest::qWaitFor([&] { return text("engine_title") == title; }, 30000);
    }
};

}  // namespace

// The engine installation screen on the real controller against a loopback download host.
class EngineSetupTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void installs_starts_and_continues_to_model_setup() {
        Fixture f;
        f.downloads.publish(f.archive());
        f.app->show_engine_setup();
        QCOMPARE(f.text("engine_title"), QStringLiteral("Set up your private AI engine"));
        QCOMPARE(f.button()->text(), QStringLiteral("Set Up Quellor"));
        QVERIFY(f.button()->invoke());
        // No wait stands between the press and these checks: the screen has to switch at once, and
        // the button has to be disabled so that a second press cannot start another installation.
        QCOMPARE(f.text("engine_title"), QStringLiteral("Installing the local AI engine"));
        QCOMPARE(f.text("engine_status"), QStringLiteral("Downloading Ollama from 127.0.0.1..."));
        QVERIFY(f.button()->disabled());
        QVERIFY(f.title_becomes(QStringLiteral("Local AI engine installed")));
        QCOMPARE(f.text("engine_status"),
                 QStringLiteral("Quellor is ready to check this computer."));
        QCOMPARE(f.text("engine_detail"), QStringLiteral("Ollama is running locally."));
        auto* bar = f.app->frame().current_screen()->findChild<QProgressBar*>("engine_progress");
        // A maximum of 100 also rules out the busy display that Qt shows when minimum and maximum
        // are both 0.
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 100);
        QVERIFY(quellor::engine::ollama_running());
        QCOMPARE(f.button()->text(), QStringLiteral("Continue"));
        QVERIFY(!f.button()->disabled());
        QVERIFY(f.button()->invoke());
        quellor::testing::flush_deletions();
        QVERIFY(f.app->frame().current_screen()->findChild<QWidget*>("model_setup_choice_screen"));
    }

    void a_rejected_download_fails_and_offers_try_again() {
        Fixture f;
        // The host announces a checksum of 64 letters b, which does not match the archive, so the
        // download arrives whole and is then turned down.
        f.downloads.publish(f.archive(), std::string(64, 'b'));
        f.app->show_engine_setup();
        QVERIFY(f.button()->invoke());
        QVERIFY(f.title_becomes(QStringLiteral("Setup failed")));
        QCOMPARE(f.text("engine_status"),
                 QString::fromStdString(quellor::engine::rejected_installer_message()));
        QCOMPARE(f.text("engine_detail"), QString());
        QCOMPARE(f.button()->text(), QStringLiteral("Try Again"));
        QVERIFY(!f.button()->disabled());
        // The folder must not even exist, which shows that nothing is unpacked before the checksum
        // has been accepted.
        QVERIFY(!std::filesystem::exists(quellor::engine::user_engine_dir()));
        // The next try downloads afresh and succeeds once the host serves the right file.
        f.downloads.publish(f.archive());
        QVERIFY(f.button()->invoke());
        QVERIFY(f.title_becomes(QStringLiteral("Local AI engine installed")));
    }

    void closing_the_window_mid_download_is_safe() {
        Fixture f;
        f.downloads.publish(f.archive());
        f.downloads.error_status = 503;  // keeps the worker in its retry waits
        f.app->show_engine_setup();
        QVERIFY(f.button()->invoke());
        // Waiting for the paused message makes sure that the worker is between two attempts when
        // the window goes.
        QVERIFY(QTest::qWaitFor(
            [&] { return f.text("engine_status").startsWith(QStringLiteral("Download paused")); },
            20000));
        // Nothing is compared after this; the test passes by getting through the teardown. The
        // fixture's destructor resets root once more, which does nothing on an empty pointer.
        f.root.reset();
        quellor::testing::flush_deletions();
    }
};

QUELLOR_UI_TEST_MAIN(EngineSetupTest)
#include "engine_setup_test.moc"
