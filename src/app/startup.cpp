#include <QString>
#include <QtGlobal>

#include "app/quellor_app.h"
#include "config/worker_pool.h"
#include "ui/shell/startup_screens.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::app {

namespace {
constexpr const char* kCheckFailed =
    "Quellor could not check your local AI engine. Make sure Ollama is installed and can run on "
    "this computer, then choose Try Again.";
}  // namespace

void QuellorApp::start_startup_check() {
    const std::optional<std::string> selected = models_.selected_model_id;
    const engine::EngineStartWait wait = engine_start_wait_;
    const int serial = ++startup_serial_;
    // The worker owns copies of what it needs and reaches the controller only through the gate.
    config::start_worker([gate = gate_, selected, wait, serial, this] {
        // An unexpected failure offers "Try Again" like any engine problem.
        engine::StartupDecision decision{engine::StartupRoute::EngineError, {}, kCheckFailed};
        try {
            decision = engine::startup_check(selected, wait);
        } catch (const std::exception& error) {
            qWarning("Quellor: the start-up check failed: %s", error.what());
        } catch (...) {
            qWarning("Quellor: the start-up check failed with an exception of unknown type");
        }
        gate->post([this, serial, decision = std::move(decision)] {
            if (serial == startup_serial_) {
                open_startup_route(decision);
            }
        });
    });
}

void QuellorApp::open_startup_route(const engine::StartupDecision& decision) {
    switch (decision.route) {
        case engine::StartupRoute::ChatsPage:
            models_.active_model = decision.active_model;
            show_chats_page();
            break;
        case engine::StartupRoute::ModelSetup:
            show_model_setup_choice();
            break;
        case engine::StartupRoute::EngineSetup:
            show_engine_setup();
            break;
        case engine::StartupRoute::EngineError:
            show_engine_error(QString::fromStdString(decision.message));
            break;
    }
}

void QuellorApp::retry_startup() {
    show_starting_screen();
    start_startup_check();
}

void QuellorApp::show_starting_screen() {
    ui::build_starting_screen(frame_->clear_screen());
}

void QuellorApp::show_engine_error(const QString& message) {
    ui::build_engine_error_screen(frame_->clear_screen(), message, [this] { retry_startup(); });
}

}  // namespace quellor::app
