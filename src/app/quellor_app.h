#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include "config/settings.h"
#include "engine/engine_installer.h"
#include "engine/startup_route.h"
#include "ui/shell/app_context.h"
#include "ui/shell/navigator.h"

class QDialog;

namespace quellor::online {
class AccountClient;
class DiscoverStore;
}  // namespace quellor::online

namespace quellor::ui {
class AccountSession;
class CharacterAuthoring;
class CharactersPage;
class ChatPage;
class ChatsPage;
class DiscoverPage;
class LocalStatusPoller;
class PersonasPage;
class ReviewBooth;
struct OnlineContext;
class ThemeSync;
class UiCallbackGate;
class WindowFrame;
}  // namespace quellor::ui

namespace quellor::ui::setup {
struct ModelSetupContext;
}

namespace quellor::app {

// Where the set-up downloads from and how long it waits; tests point them at loopback servers.
struct SetupOptions {
    // Where the engine installation downloads from; empty fields take the settings.
    engine::EngineInstallOptions engine_install;
    // How long a model download may go without a byte before it counts as stalled.
    std::chrono::milliseconds model_download_stall_time{std::chrono::seconds(60)};
};

// The composition root: builds the settings, stores, clients, the window frame and the pages,
// wires them to each other, and routes each navigation request to the page that serves it.
// Pages never see it; they get what they use and the Navigator it implements. Lives on the UI
// thread; workers reach it only through its callback gate.
class QuellorApp : public QObject, public ui::Navigator {
    Q_OBJECT

  public:
    // Builds the controller on `root` (which then owns it) and opens the first screen.
    // `engine_wait` bounds the wait for an engine that the start-up starts.
    QuellorApp(QWidget* root, bool setup_preview, engine::EngineStartWait engine_wait = {});
    ~QuellorApp() override;
    QuellorApp(const QuellorApp&) = delete;
    QuellorApp& operator=(const QuellorApp&) = delete;

    // ---- Navigator
    void show_chats_page() override;
    void show_main_app(const QVariantMap& kwargs = {}) override;
    void start_new_chat(const std::optional<std::string>& character_id = std::nullopt) override;
    void refresh_conversation_list() override;
    void show_characters_page() override;
    void show_character_detail(const QString& character_id) override;
    void show_personas_page() override;
    void show_discover_page() override;
    void show_discover_character(const QString& catalog_id) override;
    void show_review_submissions_page() override;
    void open_account_dialog(const QString& initial_mode = QStringLiteral("login")) override;
    QDialog* open_character_creator() override;
    QDialog* open_refine_character(const QString& character_id) override;
    void open_publication_application(const QString& character_id) override;
    void preview_character_in_discover(const QString& character_id) override;
    void open_model_manager() override;
    void open_settings() override;
    void open_trust_center() override;
    void open_local_status() override;
    void open_trash() override;
    void show_engine_setup() override;
    void show_model_setup_choice() override;
    void show_expert_model_selection() override;
    void show_hardware_scan(bool return_to_main = false,
                            std::optional<std::string> recommended_id = std::nullopt) override;
    void show_model_selection(std::optional<std::string> recommended_id = std::nullopt,
                              bool return_to_main = false, bool expert_mode = false) override;
    void show_model_download() override;
    void back_to_model_selection() override;
    void retry_startup() override;

    // ---- Start-up screens
    void show_starting_screen();
    void show_engine_error(const QString& message);
    // How many engine checks this controller has started.
    int startup_checks_started() const { return startup_serial_; }
    // Where the installed assets live (the brand image, default_characters).
    static std::filesystem::path assets_dir();
    // Gives the built-in character the portrait at `portrait_path` and shows it in her chat.
    void apply_builtin_nell_portrait(const QString& portrait_path);
    // Whether the built-in character still waits for her downloaded portrait.
    bool nell_portrait_needs_remote() const { return nell_portrait_needs_remote_; }

    // ---- What it built, for the programs and tests that drive a whole application
    QWidget* root() const { return root_; }
    config::AppSettings& settings() { return config_; }
    const config::AppSettings& settings() const { return config_; }
    const ui::Stores& stores() const { return stores_; }
    ui::ModelChoice& models() { return models_; }
    SetupOptions& setup_options() { return setup_options_; }
    ui::WindowFrame& frame() const { return *frame_; }
    ui::ThemeSync& theme() const { return *theme_; }
    ui::ChatPage& chat_page() const { return *chat_page_; }
    ui::ChatsPage& chats_page() const { return *chats_page_; }
    ui::CharactersPage& characters_page() const { return *characters_page_; }
    ui::CharacterAuthoring& character_authoring() const { return *character_authoring_; }
    // None until the Personas page is first shown.
    ui::PersonasPage* personas_page() const { return personas_page_; }
    ui::AccountSession& account_session() const { return *account_session_; }
    ui::DiscoverPage& discover_page() const { return *discover_page_; }
    ui::ReviewBooth& review_booth() const { return *review_booth_; }
    ui::LocalStatusPoller& local_status() const { return *local_status_; }
    const std::shared_ptr<online::AccountClient>& account_client() const { return account_client_; }
    const std::shared_ptr<online::DiscoverStore>& discover_store() const { return discover_store_; }

  private:
    ui::setup::ModelSetupContext model_setup_context();
    ui::OnlineContext online_context();
    void migrate_user_name_to_persona();
    void ensure_builtin_default_character();
    void start_builtin_nell_portrait_repair();
    void start_startup_check();
    void open_startup_route(const engine::StartupDecision& decision);
    void start_online_clients();
    void start_account_check();
    void start_local_status_sync();
    void start_trash_purge();

    QPointer<QWidget> root_;
    config::AppSettings config_;
    ui::Stores stores_;
    ui::ModelChoice models_;
    SetupOptions setup_options_;
    engine::EngineStartWait engine_start_wait_;
    std::shared_ptr<online::AccountClient> account_client_;
    std::shared_ptr<online::DiscoverStore> discover_store_;

    ui::ThemeSync* theme_ = nullptr;
    ui::WindowFrame* frame_ = nullptr;
    ui::LocalStatusPoller* local_status_ = nullptr;
    ui::AccountSession* account_session_ = nullptr;
    ui::DiscoverPage* discover_page_ = nullptr;
    ui::ReviewBooth* review_booth_ = nullptr;
    ui::CharacterAuthoring* character_authoring_ = nullptr;
    ui::PersonasPage* personas_page_ = nullptr;
    // The chat page owns the chat state for the whole run.
    std::unique_ptr<ui::ChatPage> chat_page_;
    std::unique_ptr<ui::ChatsPage> chats_page_;
    std::unique_ptr<ui::CharactersPage> characters_page_;

    bool nell_portrait_needs_remote_ = false;
    std::shared_ptr<ui::UiCallbackGate> gate_;
    int startup_serial_ = 0;
};

}  // namespace quellor::app
