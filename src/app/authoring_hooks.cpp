#include <QCoreApplication>
#include <QDialog>
#include <QString>

#include "app/quellor_app.h"
#include "authoring/builtin_character.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "config/worker_pool.h"
#include "online/portrait_cache.h"
#include "platform/program_location.h"
#include "ui/chat/chat_page.h"
#include "ui/library/character_authoring.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::app {

std::filesystem::path QuellorApp::assets_dir() {
    return platform::asset_directory();
}

void QuellorApp::ensure_builtin_default_character() {
    nell_portrait_needs_remote_ =
        authoring::ensure_builtin_default_character(*stores_.characters, assets_dir(), config_);
}

void QuellorApp::start_builtin_nell_portrait_repair() {
    if (!nell_portrait_needs_remote_) {
        return;
    }
    // The download touches neither the store nor a widget; the result comes back through the
    // gate, which drops it once the controller is gone.
    config::start_worker([gate = gate_, url = config::NELL_HARROW_PORTRAIT_URL(), this] {
        const auto portrait = online::_discover_portrait_path(url);
        if (portrait) {
            gate->post([this, path = QString::fromStdString(config::path_text(*portrait))] {
                apply_builtin_nell_portrait(path);
            });
        }
    });
}

void QuellorApp::apply_builtin_nell_portrait(const QString& portrait_path) {
    const authoring::PortraitRepair repair = authoring::apply_builtin_nell_portrait(
        *stores_.characters, config::path_from_text(portrait_path.toStdString()));
    if (repair.resolved) {
        nell_portrait_needs_remote_ = false;
    }
    if (repair.saved) {
        chat_page_->adopt_saved_character(*repair.saved);
    }
}

QDialog* QuellorApp::open_character_creator() {
    return character_authoring_->open_character_creator();
}

QDialog* QuellorApp::open_refine_character(const QString& character_id) {
    return character_authoring_->open_refine_character(character_id);
}

}  // namespace quellor::app
