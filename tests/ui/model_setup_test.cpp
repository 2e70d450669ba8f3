/*
 * Walks the model set-up flow on the real controller: set-up choice, hardware scan, model
 * selection, download and entry to the chats. The screens share the controller's models() state,
 * so tests put hardware and a selected model there first and then call the show function of the
 * screen they start from. The engine address comes from OLLAMA_HOST, which therefore has to be set
 * before the controller is created. Tests that need exact control over the engine's replies run a
 * loopback server instead of the fixture's fake engine. Widgets are found by object name on the
 * current screen, and engine answers are awaited with timeouts.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QTest>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "config/model_choices.h"
#include "config/settings.h"
#include "fake_ollama/fake_engine.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "ui/chat/chat_page.h"
#include "ui/widgets/rounded_button.h"
#include "ui/setup/model_setup_screens.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::engine::HardwareInfo;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;
using quellor::ui::RoundedButton;

namespace {

// The id must be a known choice, as the lookup result is dereferenced unchecked.
std::string tag_of(const char* id) {
    return quellor::config::find_model_choice(id)->model;
}

// A fresh data folder, the fake engine on the engine address, and the controller opened in
// set-up preview (no start-up check).
struct Fixture {
    // Members are destroyed from the bottom up: the window goes first, then the environment
    // variable, the engine and the data folder. Keep this order, so that whatever belongs to the
    // window can still reach the engine and the folder while it is torn down.
    TempAppData data;
    quellor::fakes::FakeEngine engine;
    std::unique_ptr<ScopedEnv> host;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    // Built with root as its parent argument and never deleted here, so do not use it once root
    // has been reset.
    QuellorApp* app = nullptr;

    explicit Fixture(const std::vector<std::string>& installed = {}) {
        // The engine starts before its base URL is read, and the variable is set before the
        // controller exists, so the controller never sees another address.
        engine.start();
        engine.set_installed(installed);
        host = std::make_unique<ScopedEnv>("OLLAMA_HOST", engine.base_url());
        app = new QuellorApp(root.get(), true);
    }

    template <typename T = QWidget>
    T* find(const char* name) const {
        // Starts from the current screen on every call, because moving through the flow replaces
        // it. Gives null when there is no screen or no such widget, which lets on() poll with it.
        return app->frame().current_screen() ? app->frame().current_screen()->findChild<T*>(name)
                                             : nullptr;
    }
    QString text(const char* name) const {
        auto* l = find<QLabel>(name);
        // A missing label reads as an empty string, so polling during a screen change does not
        // crash and a misspelt name shows up as a failed comparison.
        return l ? l->text() : QString();
    }
    // Needs a button that accepts the press: invoke() must return true. A failed check leaves only
    // this helper, so the calling test runs on. Deletions are flushed last, so widgets of a screen
    // the press replaced are gone before the next lookup.
    void press(const char* name) const {
        auto* b = find<RoundedButton>(name);
        QVERIFY2(b != nullptr, name);
        QVERIFY2(b->invoke(), name);
        quellor::testing::flush_deletions();
    }
    bool on(const char* screen, int timeout_ms = 20000) const {
        return QTest::qWaitFor([&] { return find(screen) != nullptr; }, timeout_ms);
    }
    QString page_title() const {
        return quellor::testing::shown_page_title(app->frame().page_host());
    }
    // Reads the config from disk, not the controller's memory, so it shows what a restart would
    // find. A missing key and a value that is not a string both count as nothing saved.
    std::optional<std::string> saved_model() const {
        const auto settings = quellor::config::load_config();
        const auto it = settings.find("selected_model_id");
        return it != settings.end() && it->is_string() ? std::optional(it->get<std::string>())
                                                       : std::nullopt;
    }
};

// Leaving vram out means the graphics memory is unknown, and the hardware line then omits that
// part.
HardwareInfo machine(double ram, double free_disk, std::optional<double> vram = std::nullopt) {
    HardwareInfo info;
    info.ram_gb = ram;
    info.free_disk_gb = free_disk;
    info.gpu_name = "Test Graphics";
    info.vram_gb = vram;
    return info;
}

}  // namespace

// The model set-up flow on the real controller against the fake engine.
class ModelSetupTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void guided_setup_refuses_a_model_the_disk_cannot_hold() {
        Fixture f;
        // 15.0 GB free is more than the 14.4 GB download, yet the model is refused: the refusal
        // asks for at least 16 GB, so room beyond the bare download size is required.
        f.app->models().hardware = machine(32, 15.0);
        f.app->show_model_selection("balanced");
        QVERIFY(f.on("model_selection_screen"));
        QCOMPARE(f.text("selection_hardware"),
                 QStringLiteral("Memory: 32 GB   \u2022   Graphics: Test Graphics   \u2022   "
                                "Free storage: 15 GB"));
        QCOMPARE(f.text("selection_intro"),
                 QStringLiteral("Quellor recommends Balanced for this computer. You can choose "
                                "another tier."));
        QVERIFY(f.find<QRadioButton>("model_radio_balanced")->isChecked());
        QVERIFY(f.find<QRadioButton>("model_radio_balanced")
                    ->text()
                    .endsWith(QStringLiteral("  \u2022  Recommended")));
        QCOMPARE(f.text("model_size_balanced"), QStringLiteral("14.4 GB download"));
        QCOMPARE(f.text("selection_detail"),
                 QStringLiteral("This option needs about 14.4 GB to download, but only 15.0 GB "
                                "is free."));
        QCOMPARE(f.find<RoundedButton>("selection_back")->text(), QStringLiteral("Back"));
        // The press is accepted, but the flow must stay on the selection screen.
        f.press("selection_use");
        QVERIFY(f.find("model_selection_screen"));
        // The engine's answer may still be on its way: the refusal follows it.
        QTRY_COMPARE_WITH_TIMEOUT(
            f.text("selection_detail"),
            QStringLiteral("Not enough free storage. Free at least 16 GB and try again."), 20000);
        // A refusal leaves no trace: no model is written to the config and no pull reaches the
        // engine.
        QCOMPARE(f.saved_model(), std::nullopt);
        QVERIFY(f.engine.pull_requests().empty());

        // A smaller model fits: the detail line names it.
        f.find<QRadioButton>("model_radio_lightweight")->setChecked(true);
        QCOMPARE(
            f.text("selection_detail"),
            QStringLiteral("Quellor will use Smart Lemon Cookie 7B locally on this computer."));
    }

    void a_model_installed_under_an_alias_is_used_without_a_download() {
        // The alias is installed rather than the canonical tag, so the match has to go through the
        // choice's alias list.
        const std::string alias =
            quellor::config::find_model_choice("balanced_alt")->aliases.back();
        Fixture f({alias});
        f.app->models().hardware = machine(32, 1.0);  // no room, but nothing needs downloading
        f.app->show_model_selection("balanced");
        QVERIFY(f.on("model_selection_screen"));
        // The screen appears before the engine has answered. Waiting for this label makes sure the
        // answer is in before the model is picked; with 1 GB free, the outcome depends on knowing
        // that nothing must be downloaded.
        QTRY_COMPARE_WITH_TIMEOUT(f.text("model_size_balanced_alt"), QStringLiteral("Installed"),
                                  20000);
        f.find<QRadioButton>("model_radio_balanced_alt")->setChecked(true);
        QCOMPARE(f.text("selection_detail"),
                 QStringLiteral("Quellor will use Cydonia v4.3 24B locally on this computer."));
        f.press("selection_use");
        // Checked without a wait: with the model known to be installed, the press leads directly
        // to the chats.
        QCOMPARE(f.page_title(), QStringLiteral("Chats"));
        // The tag in use is the one the engine really has, while the saved value is the choice's
        // id.
        QCOMPARE(f.app->models().active_model, alias);
        QCOMPARE(f.saved_model(), std::optional<std::string>("balanced_alt"));
        QVERIFY(f.engine.pull_requests().empty());
    }

    void the_selection_asks_the_engine_off_the_ui_loop() {
        TempAppData data;
        quellor::testing::LoopbackServer srv;
        const std::string alias =
            quellor::config::find_model_choice("balanced_alt")->aliases.back();
        // The engine answers only once the test saw the screen: an ask on the UI loop would
        // keep the screen from appearing until the wait runs out.
        std::mutex mutex;
        std::condition_variable let_go;
        bool released = false;
        // Set only if the handler gave up after 15 seconds without being released, which would
        // mean the UI had been blocked waiting for it.
        std::atomic<bool> answered_unreleased{false};
        std::atomic<int> asks{0};
        // The handler runs on a server thread, so it shares released with the test under the mutex
        // and uses atomics for the rest.
        srv.server().Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
            ++asks;
            std::unique_lock lock(mutex);
            // The predicate form copes with a release that came before the wait began, and with
            // spurious wake-ups. It returns false only when time ran out with released still
            // false.
            if (!let_go.wait_for(lock, std::chrono::seconds(15), [&] { return released; })) {
                answered_unreleased = true;
            }
            res.set_content(
                "{\"models\":[{\"name\":\"" + alias + "\",\"model\":\"" + alias + "\"}]}",
                "application/json");
        });
        srv.start();
        // Must come after start(), when the port is known, and before the controller is created.
        ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(srv.port()));
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), true);
        app->models().hardware = machine(32, 15.0);
        // The radio buttons are checked for visibility and driven by keyboard later, which needs a
        // shown window.
        root->show();
        app->show_model_selection("balanced");
        // Read right after the call with no event loop turn between, so the screen must already be
        // in place when show_model_selection returns, while the engine is still held back.
        QWidget* screen = app->frame().current_screen();
        QVERIFY(screen->findChild<QWidget*>("model_selection_screen") != nullptr);
        {
            // The flag changes under the mutex, so the handler cannot miss it between testing the
            // predicate and going to sleep.
            std::lock_guard lock(mutex);
            released = true;
        }
        let_go.notify_all();
        auto* installed = screen->findChild<QLabel*>("model_size_balanced_alt");
        QTRY_COMPARE_WITH_TIMEOUT(installed->text(), QStringLiteral("Installed"), 20000);
        QVERIFY(!answered_unreleased);
        // Taken after the answer has arrived. The same count after the radio changes proves that
        // they ask the engine nothing more.
        const int asked = asks.load();

        // Each radio change shows its detail at once, from the answer already here.
        const struct {
            const char* radio;
            QString detail;
        } changes[] = {
            {"model_radio_balanced_alt",
             QStringLiteral("Quellor will use Cydonia v4.3 24B locally on this computer.")},
            {"model_radio_balanced",
             QStringLiteral("This option needs about 14.4 GB to download, but only 15.0 GB is "
                            "free.")},
        };
        // Goes from the installed model to one that is not. With 15.0 GB free the first needs no
        // room, while the second shows the storage warning for its 14.4 GB.
        for (const auto& change : changes) {
            auto* radio = screen->findChild<QRadioButton*>(change.radio);
            QVERIFY2(radio->isVisible() && radio->isEnabled(), change.radio);
            radio->setFocus();
            QTest::keyClick(radio, Qt::Key_Space);
            QVERIFY2(radio->isChecked(), change.radio);
            QCOMPARE(screen->findChild<QLabel*>("selection_detail")->text(), change.detail);
        }
        QCOMPARE(asks.load(), asked);
        // The window goes before the server stops, so the controller is not left facing an engine
        // that has vanished.
        root.reset();
        srv.stop();
    }

    void a_saved_model_is_preselected_over_the_recommendation() {
        Fixture f;
        // The saved choice differs from the "powerful" recommendation passed below, so the checked
        // radio shows which of the two won.
        f.app->models().selected_model_id = "lightweight_alt";
        // The third number is the graphics memory, which adds its own part to the hardware line.
        f.app->models().hardware = machine(128, 500, 80);
        f.app->show_model_selection("powerful");
        QVERIFY(f.on("model_selection_screen"));
        QVERIFY(f.find<QRadioButton>("model_radio_lightweight_alt")->isChecked());
        QCOMPARE(f.text("selection_hardware"),
                 QStringLiteral("Memory: 128 GB   \u2022   Graphics: Test Graphics   \u2022   "
                                "Graphics memory: 80 GB   \u2022   Free storage: 500 GB"));
    }

    void expert_setup_shows_no_hardware_and_never_refuses() {
        Fixture f;
        // This hardware is set only to be discarded: choosing expert set-up must clear it. If the
        // 1 GB of free storage still counted, the 43.0 GB model would be refused further down.
        f.app->models().hardware = machine(8, 1.0);
        f.app->show_model_setup_choice();
        QVERIFY(f.on("model_setup_choice_screen"));
        f.press("setup_expert_button");
        QVERIFY(f.on("model_selection_screen"));
        QVERIFY(!f.app->models().hardware);
        QVERIFY(f.app->models().model_setup_expert);
        QVERIFY(!f.find("selection_hardware"));
        QCOMPARE(f.text("selection_intro"),
                 QStringLiteral("Expert setup skipped hardware detection. Choose the model you "
                                "know this computer can run."));
        // Goes over all the radio buttons, since without detected hardware no tier may be marked
        // as recommended.
        for (auto* radio : f.app->frame().current_screen()->findChildren<QRadioButton*>()) {
            QVERIFY2(!radio->text().contains(QStringLiteral("Recommended")),
                     qPrintable(radio->text()));
        }
        f.find<QRadioButton>("model_radio_powerful")->setChecked(true);
        f.press("selection_use");
        QVERIFY(f.on("model_download_screen"));
        QCOMPARE(f.text("download_title"), QStringLiteral("Installing Omega Directive 70B"));
        QCOMPARE(f.text("download_status"),
                 QStringLiteral("Ready to download Omega Directive 70B (43.0 GB)."));
        // The active model is set on reaching the download screen, before anything has been
        // downloaded.
        QCOMPARE(f.app->models().active_model, tag_of("powerful"));

        // Back goes to the expert selection, now offering a way back to the chats.
        f.press("download_secondary");
        QVERIFY(f.on("model_selection_screen"));
        QVERIFY(!f.find("selection_hardware"));
        QCOMPARE(f.find<RoundedButton>("selection_back")->text(), QStringLiteral("Cancel"));
        QCOMPARE(f.find<RoundedButton>("selection_use")->text(), QStringLiteral("Use This AI"));
        f.press("selection_back");
        // Cancel settles the model in use from the engine's answer first.
        QTRY_COMPARE_WITH_TIMEOUT(f.page_title(), QStringLiteral("Chats"), 20000);
    }

    void guided_scan_leads_to_the_selection() {
        Fixture f;
        // Points PATH away from the system's programs, so that the graphics result expected below
        // does not depend on the machine running the test.
        ScopedEnv path("PATH", (f.data.root() / "empty").string());
        f.app->show_model_setup_choice();
        // Invoked directly instead of through press, so nothing else runs before the next line
        // looks for the scan screen, which is replaced once the scan is done.
        QVERIFY(f.find<RoundedButton>("setup_scan_button")->invoke());
        QVERIFY(f.find("hardware_scan_screen"));
        // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, as the scan
        // has no measurable progress.
        QCOMPARE(f.find<QProgressBar>("scan_progress")->maximum(), 0);
        QVERIFY(f.on("model_selection_screen"));
        QVERIFY(f.app->models().hardware.has_value());
        QVERIFY(f.text("selection_hardware")
                    .contains(QStringLiteral("Graphics: Graphics hardware not identified")));
        QVERIFY(!f.text("selection_hardware").contains(QStringLiteral("Graphics memory")));
    }

    void chat_page_without_a_usable_model_opens_the_hardware_scan() {
        Fixture f;
        ScopedEnv path("PATH", (f.data.root() / "empty").string());
        // An id that matches no choice yields no active model. The app then goes straight to the
        // scan and skips the choice between guided and expert set-up.
        f.app->models().selected_model_id = "no-such-model";
        f.app->show_main_app();
        QVERIFY(f.find("hardware_scan_screen"));
        QVERIFY(!f.find("model_setup_choice_screen"));
        QVERIFY(!f.app->models().active_model);
        QVERIFY(f.on("model_selection_screen"));

        // The same controller with a known id now enters the chats, although the fake engine has
        // nothing installed. The active model becomes the canonical tag.
        f.app->models().selected_model_id = "lightweight";
        f.app->show_main_app();
        QVERIFY(f.app->chat_page().chat_title);
        QCOMPARE(f.app->chat_page().chat_title->text(), QStringLiteral("New Chat"));
        QCOMPARE(f.app->models().active_model, tag_of("lightweight"));
    }

    void download_finishes_and_enters_the_app() {
        Fixture f;
        quellor::fakes::PullScript script;
        // 3 GiB is 3221225472 bytes, more than a signed 32-bit integer holds, so the progress sums
        // are tried with sizes that need 64 bits. The ull suffix keeps this product in 64 bits
        // too.
        script.total_bytes = 3ull * 1073741824;
        f.engine.set_pull(script);
        f.app->models().selected_model_id = "lightweight";
        f.app->models().active_model = tag_of("lightweight");
        f.app->show_model_download();
        QVERIFY(f.on("model_download_screen"));
        f.press("download_primary");
        QCOMPARE(f.text("download_title"), QStringLiteral("Downloading your AI"));
        // Both buttons are locked while the download runs, so it can neither be started twice nor
        // left by "Back".
        QVERIFY(f.find<RoundedButton>("download_primary")->disabled());
        QVERIFY(f.find<RoundedButton>("download_secondary")->disabled());
        QVERIFY(QTest::qWaitFor(
            [&] { return f.text("download_title") == QLatin1String("Quellor is ready"); }, 20000));
        QCOMPARE(f.text("download_status"),
                 QStringLiteral("Your selected AI was installed successfully."));
        QCOMPARE(f.text("download_detail"),
                 QStringLiteral("The model is stored locally on this computer."));
        QCOMPARE(f.find<QProgressBar>("download_progress")->value(), 100);
        // The choice is written to the config once the download has succeeded.
        QCOMPARE(f.saved_model(), std::optional<std::string>("lightweight"));
        QCOMPARE(f.engine.pull_requests().at(0)["model"].get<std::string>(), tag_of("lightweight"));
        QCOMPARE(f.find<RoundedButton>("download_secondary")->text(),
                 QStringLiteral("Choose Another Model"));
        QCOMPARE(f.find<RoundedButton>("download_primary")->text(),
                 QStringLiteral("Enter Quellor"));
        // The same button now has another job: it started the download before and enters the app
        // after.
        f.press("download_primary");
        QCOMPARE(f.page_title(), QStringLiteral("Chats"));
    }

    void an_error_line_fails_and_try_again_starts_from_zero() {
        TempAppData data;
        quellor::testing::LoopbackServer srv;
        // Tells the first pull, which fails, from the second, which succeeds. It is atomic because
        // the handler runs on a server thread.
        std::atomic<int> pulls{0};
        srv.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"models\":[]}", "application/json");
        });
        srv.server().Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
            const std::string tag = tag_of("balanced_alt");
            if (++pulls == 1) {
                // One JSON object per line, as the engine streams them. The progress line puts the
                // bar at 50 of 100 before the error line ends the pull, so the bar must stand at
                // 50 when the failure shows.
                res.set_content(
                    "{\"status\":\"pulling manifest\"}\n"
                    "{\"status\":\"pulling 1a\",\"total\":100,\"completed\":50}\n"
                    "{\"error\":\"max retries exceeded for " +
                        tag + "\"}\n",
                    "application/x-ndjson");
                return;
            }
            srv.hold();  // the second pull waits, so its first moment can be seen
            res.set_content("{\"status\":\"success\"}\n", "application/x-ndjson");
        });
        srv.start();
        ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(srv.port()));
        auto root = std::make_unique<QWidget>();
        auto* app = new QuellorApp(root.get(), true);
        app->models().selected_model_id = "balanced_alt";
        app->show_model_download();
        auto find_label = [&](const char* name) {
            return app->frame().current_screen()->findChild<QLabel*>(name)->text();
        };
        // These pointers are fetched once and used through both the failure and the retry, which
        // relies on the download screen staying the same and only changing its contents.
        auto* bar = app->frame().current_screen()->findChild<QProgressBar*>("download_progress");
        auto* primary =
            app->frame().current_screen()->findChild<RoundedButton*>("download_primary");
        auto* secondary =
            app->frame().current_screen()->findChild<RoundedButton*>("download_secondary");
        QVERIFY(primary->invoke());
        QVERIFY(QTest::qWaitFor(
            [&] { return find_label("download_title") == QLatin1String("Download failed"); },
            20000));
        // The error names the engine's tag, but the user must see the model's display name in its
        // place.
        QCOMPARE(find_label("download_status"),
                 QStringLiteral("max retries exceeded for Cydonia v4.3 24B"));
        QCOMPARE(bar->value(), 50);
        QCOMPARE(primary->text(), QStringLiteral("Try Again"));
        QVERIFY(!primary->disabled() && !secondary->disabled());
        QCOMPARE(secondary->text(), QStringLiteral("Back to Models"));

        QVERIFY(primary->invoke());
        // Read straight after the press, before any event of the second pull can be handled: the
        // old 50 percent and the error text must be cleared by the press itself.
        QCOMPARE(bar->value(), 0);
        QCOMPARE(find_label("download_title"), QStringLiteral("Downloading your AI"));
        QCOMPARE(find_label("download_status"), QStringLiteral("Preparing download..."));
        // Waits until the second pull is in the handler, so that the release applies to it.
        QVERIFY(QTest::qWaitFor([&] { return pulls.load() == 2; }, 20000));
        srv.release();
        QVERIFY(QTest::qWaitFor(
            [&] { return find_label("download_title") == QLatin1String("Quellor is ready"); },
            20000));
        root.reset();
        srv.stop();
    }

    void a_silent_download_is_reported_as_stalled() {
        Fixture f;
        quellor::fakes::PullScript script;
        // The engine stays silent for 120 seconds against a limit of 300 milliseconds, so the
        // stall limit ends the download long before the script moves on. The limit is lowered
        // before the download starts.
        script.delay_between = std::chrono::seconds(120);
        f.engine.set_pull(script);
        f.app->setup_options().model_download_stall_time = std::chrono::milliseconds(300);
        f.app->models().selected_model_id = "lightweight";
        f.app->show_model_download();
        f.press("download_primary");
        QVERIFY(QTest::qWaitFor(
            [&] { return f.text("download_title") == QLatin1String("Download failed"); }, 20000));
        QVERIFY(f.text("download_status").contains(QStringLiteral("stalled")));
        QCOMPARE(f.find<RoundedButton>("download_primary")->text(), QStringLiteral("Try Again"));
    }

    void closing_the_window_mid_download_is_safe() {
        Fixture f;
        quellor::fakes::PullScript script;
        script.delay_between = std::chrono::seconds(120);
        f.engine.set_pull(script);
        f.app->models().selected_model_id = "lightweight";
        f.app->show_model_download();
        f.press("download_primary");
        // Waits until the engine has received the pull, so the window is closed with a request
        // really under way and not before it was sent.
        QVERIFY(QTest::qWaitFor([&] { return f.engine.pull_requests().size() == 1; }, 20000));
        // Destroys the window while the pull is still open. The controller must not be touched
        // after this line.
        f.root.reset();
        quellor::testing::flush_deletions();
        f.engine.stop();
        // One more turn of the event loop, so that late results from the broken-off download would
        // arrive while the widgets are gone. There is nothing left to compare: the test passes by
        // getting here without a crash or hang.
        QTest::qWait(0);
    }
};

QUELLOR_UI_TEST_MAIN(ModelSetupTest)
#include "model_setup_test.moc"
