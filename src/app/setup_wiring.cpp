// The engine and model set-up: each step is a screen in src/ui/setup; the controller puts it in
// the window and keeps the model choice they share.
#include "app/quellor_app.h"

#include <utility>

#include <QVBoxLayout>
#include <QWidget>

#include "ui/setup/engine_setup_screen.h"
#include "ui/setup/model_setup_screens.h"
#include "ui/shell/window_frame.h"

namespace quellor::app {

namespace {

// Puts one set-up screen into a freshly cleared window.
template <typename Screen, typename... Args>
Screen* show_setup_screen(ui::WindowFrame& frame, Args&&... args) {
    QWidget* screen_host = frame.clear_screen();
    auto* layout = new QVBoxLayout(screen_host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* screen = new Screen(screen_host, std::forward<Args>(args)...);
    layout->addWidget(screen);
    return screen;
}

}  // namespace

void QuellorApp::show_engine_setup() {
    engine::EngineInstallOptions options = setup_options_.engine_install;
    options.start_wait = {engine_start_wait_.checks, engine_start_wait_.interval};
    show_setup_screen<ui::setup::EngineSetupScreen>(*frame_, *this, options);
}

void QuellorApp::show_model_setup_choice() {
    show_setup_screen<ui::setup::ModelSetupChoiceScreen>(*frame_, model_setup_context());
}

void QuellorApp::show_expert_model_selection() {
    models_.hardware.reset();
    show_model_selection(std::nullopt, false, true);
}

void QuellorApp::show_hardware_scan(bool return_to_main,
                                    std::optional<std::string> recommended_id) {
    models_.model_setup_expert = false;
    show_setup_screen<ui::setup::HardwareScanScreen>(*frame_, model_setup_context(),
                                                     std::move(recommended_id), return_to_main);
}

void QuellorApp::show_model_selection(std::optional<std::string> recommended_id,
                                      bool return_to_main, bool expert_mode) {
    if (!expert_mode && !models_.hardware) {
        // The probe can take seconds: it runs on the scan screen's worker, never on this loop.
        show_hardware_scan(return_to_main, std::move(recommended_id));
        return;
    }
    show_setup_screen<ui::setup::ModelSelectionScreen>(
        *frame_, model_setup_context(), std::move(recommended_id), return_to_main, expert_mode);
}

void QuellorApp::show_model_download() {
    show_setup_screen<ui::setup::ModelDownloadScreen>(*frame_, model_setup_context());
}

void QuellorApp::back_to_model_selection() {
    if (models_.model_setup_expert) {
        show_model_selection(std::nullopt, true, true);
        return;
    }
    show_model_selection(
        models_.hardware ? std::optional(engine::recommend_model(*models_.hardware)) : std::nullopt,
        true, false);
}

ui::setup::ModelSetupContext QuellorApp::model_setup_context() {
    return {*this, models_, config_, setup_options_.model_download_stall_time};
}

}  // namespace quellor::app
