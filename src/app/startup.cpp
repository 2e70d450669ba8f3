#include <thread>

#include <QString>

#include "app/quellor_app.h"
#include "ui/ui_callback_gate.h"

namespace quellor::app {

void QuellorApp::_start_startup_check() {
    const std::optional<std::string> selected = selected_model_id;
    const engine::EngineStartWait wait = engine_start_wait;
    const int serial = ++startup_serial_;
    // The worker owns copies of what it needs and reaches the controller only through the gate.
    std::thread([gate = gate_, selected, wait, serial, this] {
        engine::StartupDecision decision = engine::startup_check(selected, wait);
        gate->post([this, serial, decision = std::move(decision)] {
            if (serial == startup_serial_) {
                _open_startup_route(decision);
            }
        });
    }).detach();
}

void QuellorApp::_open_startup_route(const engine::StartupDecision& decision) {
    switch (decision.route) {
        case engine::StartupRoute::ChatsPage:
            active_model = decision.active_model;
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
    _start_startup_check();
}

}  // namespace quellor::app
