#include "app/quellor_app.h"

#include "ui/shell/local_status.h"
#include "ui/shell/window_frame.h"
#include "ui/tools/local_status_dialog.h"
#include "ui/tools/model_manager.h"
#include "ui/tools/settings_dialog.h"
#include "ui/tools/trust_center.h"

namespace quellor::app {

void QuellorApp::start_local_status_sync() {
    local_status_ = new ui::LocalStatusPoller(
        this, [this] { return models_.active_model.has_value() && !models_.active_model->empty(); },
        [this] { frame_->show_local_status(local_status_->state()); });
    local_status_->start();
}

void QuellorApp::open_model_manager() {
    ui::ModelManager::open_model_manager({*frame_, *this, models_, config_, stores_, *chat_page_});
}

void QuellorApp::open_settings() {
    ui::SettingsDialog::open_settings(*frame_, config_, *chat_page_);
}

void QuellorApp::open_trust_center() {
    ui::TrustCenter::open_trust_center(*frame_);
}

void QuellorApp::open_local_status() {
    ui::LocalStatusDialog::open_local_status(*frame_, *this, models_);
}

}  // namespace quellor::app
