#include "app/quellor_app.h"

#include <QLabel>

#include "ui/shell/local_status.h"
#include "ui/tools/local_status_dialog.h"
#include "ui/tools/model_manager.h"
#include "ui/tools/settings_dialog.h"
#include "ui/tools/trust_center.h"

namespace quellor::app {

void QuellorApp::_start_local_status_sync() {
    local_status = new ui::LocalStatusPoller(
        this, [this] { return active_model.has_value() && !active_model->empty(); },
        [this] { _render_local_status(); });
    local_status->start();
}

void QuellorApp::_render_local_status() {
    ui::render_local_status(local_status_dot, local_status_text,
                            local_status ? local_status->state() : QStringLiteral("checking"));
}

void QuellorApp::open_model_manager() {
    ui::ModelManager::open_model_manager(*this);
}

void QuellorApp::open_settings() {
    ui::SettingsDialog::open_settings(*this);
}

void QuellorApp::open_trust_center() {
    ui::TrustCenter::open_trust_center(*this);
}

void QuellorApp::open_local_status() {
    ui::LocalStatusDialog::open_local_status(*this);
}

}  // namespace quellor::app
