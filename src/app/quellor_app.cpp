#include "app/quellor_app.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

#include "app/startup_failure.h"
#include "config/constants.h"
#include "config/json_format.h"
#include "config/text.h"
#include "ui/library/character_authoring.h"
#include "ui/library/characters_page.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/chats_page.h"
#include "ui/shell/theme_sync.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::app {

namespace {

QString window_title() {
    return QStringLiteral("%1 %2 \u2014 %3")
        .arg(QString::fromUtf8(config::APP_NAME.data(), config::APP_NAME.size()),
             QString::fromUtf8(config::APP_VERSION.data(), config::APP_VERSION.size()),
             QString::fromUtf8(ui::PRODUCT_TAGLINE.data(), ui::PRODUCT_TAGLINE.size()));
}

std::optional<std::string> selected_model_from(const config::AppSettings& settings) {
    const auto it = settings.find("selected_model_id");
    if (it != settings.end() && it->is_string()) {
        return it->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

QuellorApp::QuellorApp(QWidget* main_window, bool setup_preview,
                       engine::EngineStartWait engine_wait)
    : QObject(main_window),
      root_(main_window),
      engine_start_wait_(engine_wait),
      gate_(std::make_shared<ui::UiCallbackGate>(this)) {
    // 1. The main window, its theme and its frame.
    root_->setWindowTitle(window_title());
    root_->resize(1240, 780);
    root_->setMinimumSize(980, 640);
    ui::set_background(root_, ui::color("bg"));
    theme_ = new ui::ThemeSync(this, root_);
    frame_ = new ui::WindowFrame(this, root_, *this, *theme_);
    if (root_->layout() == nullptr) {
        auto* layout = new QVBoxLayout(root_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }

    // 2. The icon of this and every later window; a missing or broken image is ignored.
    // Made from the brand image the lockup shows anyway (a pixmap icon needs no plugin lookup).
    if (const QImage& image = ui::brand_image(); !image.isNull()) {
        const QIcon icon(QPixmap::fromImage(image));
        QApplication::setWindowIcon(icon);
        root_->setWindowIcon(icon);
    }

    // 3. The settings, held for the whole run.
    config_ = config::load_config();

    // 4. The stores (the conversation store creates the data folder and the schema). Throws
    // StartupError, which open_quellor_app shows.
    OpenedStores opened = open_stores();
    stores_.conversations = std::move(opened.conversations);
    stores_.characters = std::move(opened.characters);
    stores_.personas = std::move(opened.personas);
    // What a killed earlier run left half-written is removed before anything lists the stores.
    stores_.characters->remove_crash_leftovers();
    stores_.personas->remove_crash_leftovers();

    // 5.-6. The AccountClient with the vault's session token, then the DiscoverStore with the
    // same token.
    start_online_clients();

    character_authoring_ =
        new ui::CharacterAuthoring(this, {*frame_, *this, stores_.characters, config_, models_});

    // 7. The built-in character.
    ensure_builtin_default_character();

    // 8. The remaining state starts at its initial values (member initialisers).
    models_.selected_model_id = selected_model_from(config_);

    // The chat state and its pages live for the whole run.
    chat_page_ = std::make_unique<ui::ChatPage>(
        ui::ChatPageContext{*frame_, *this, stores_, config_, models_});
    chats_page_ =
        std::make_unique<ui::ChatsPage>(ui::ChatsPageContext{*frame_, *this, stores_, *chat_page_});
    characters_page_ = std::make_unique<ui::CharactersPage>(
        ui::CharactersPageContext{*frame_, *this, stores_.characters, *chat_page_});
    // "Chat with {name}" after building a character opens a new chat with it.
    character_authoring_->start_chat_with = [this](const store::CharacterRecord& character) {
        const auto id = character.find("id");
        start_new_chat(id != character.end() && id->is_string()
                           ? std::optional<std::string>(id->get<std::string>())
                           : std::nullopt);
    };

    // 9. A user name from older settings becomes the first persona.
    migrate_user_name_to_persona();

    // 10. Services for the whole run.
    start_local_status_sync();
    theme_->configure_styles();
    theme_->start();
    frame_->install_navigation();
    start_builtin_nell_portrait_repair();
    start_trash_purge();

    // 11. The first screen.
    if (setup_preview) {
        show_model_setup_choice();
    } else {
        show_starting_screen();
        start_startup_check();
    }

    // 12. The background account check when a session token exists.
    start_account_check();
}

void QuellorApp::migrate_user_name_to_persona() {
    try {
        const auto name_it = config_.find("user_name");
        const std::string name = name_it != config_.end() && name_it->is_string()
                                     ? config::trim(name_it->get<std::string>())
                                     : std::string();
        if (name.empty() || !stores_.personas->list_personas().empty()) {
            return;
        }
        const quellor::store::PersonaRecord saved =
            stores_.personas->save_persona({{"name", name},
                                            {"address_as", name},
                                            {"pronouns", ""},
                                            {"appearance", ""},
                                            {"description", ""}});
        config_["default_persona_id"] = saved.value("id", "");
    } catch (const std::exception&) {
        // No persona could be written: the start goes on without one.
        return;
    }
    try {
        config::save_config(config_);
    } catch (const std::exception&) {
        // The persona exists either way; the default is simply not remembered.
    }
}

QuellorApp::~QuellorApp() {
    gate_->close();
}

void QuellorApp::show_chats_page() {
    chats_page_->show_chats_page();
}

void QuellorApp::show_main_app(const QVariantMap& kwargs) {
    chat_page_->show_main_app(kwargs);
}

void QuellorApp::start_new_chat(const std::optional<std::string>& character_id) {
    chat_page_->start_new_chat(character_id);
}

void QuellorApp::refresh_conversation_list() {
    chats_page_->refresh_conversation_list();
}

}  // namespace quellor::app
