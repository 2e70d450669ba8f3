#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "config/settings.h"
#include "engine/engine_installer.h"
#include "engine/hardware_probe.h"
#include "engine/startup_route.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"
#include "ui/shell/navigation_history.h"

class QDialog;
class QLabel;
class QScrollBar;
class QTimer;
class QWidget;
class QAbstractScrollArea;

namespace quellor::online {
class AccountClient;
class DiscoverStore;
}  // namespace quellor::online

namespace quellor::ui {
class AccountSession;
class CharacterAuthoring;
class CharactersPage;
class DiscoverPage;
class ReviewBooth;
class ChatPage;
class ChatsPage;
class LocalStatusPoller;
class PersonasPage;
class RoundedButton;
class UiCallbackGate;
}  // namespace quellor::ui

namespace quellor::app {

// The application controller: owns the main window's screens, the settings, the stores and
// clients, and the state of the running program. Every page and feature works through it.
// Lives on the UI thread; workers reach it only through its callback gate.
class QuellorApp : public QObject {
    Q_OBJECT

  public:
    // Builds the controller on `root` (which then owns it) and opens the first screen.
    // `engine_wait` bounds the wait for an engine that the start-up starts.
    QuellorApp(QWidget* root, bool setup_preview, engine::EngineStartWait engine_wait = {});
    ~QuellorApp() override;
    QuellorApp(const QuellorApp&) = delete;
    QuellorApp& operator=(const QuellorApp&) = delete;

    // ---- Window and settings
    QPointer<QWidget> root;
    config::AppSettings config;

    // ---- Stores and clients
    // Shared: generation workers keep the stores they write to alive.
    std::shared_ptr<quellor::store::ConversationStore> store;
    std::shared_ptr<quellor::store::CharacterStore> character_store;
    std::shared_ptr<quellor::store::PersonaStore> persona_store;
    // The online clients; workers keep them alive. Both carry the same session token.
    std::shared_ptr<online::AccountClient> account_client;
    std::shared_ptr<online::DiscoverStore> discover_store;

    // ---- Online: the account session, the Discover pages and the review booth (src/ui/online;
    // wired in online_wiring.cpp).
    ui::AccountSession* account_session = nullptr;
    ui::DiscoverPage* discover_page = nullptr;
    ui::ReviewBooth* review_booth = nullptr;
    void open_account_dialog(const QString& initial_mode = QStringLiteral("login"));
    void open_publication_application(const QString& character_id);
    void preview_character_in_discover(const QString& character_id);
    // The sidebar's account button and "Review" item follow the account; with `leave_review`
    // a non-owner on the review page is moved to the chats page.
    void _refresh_account_navigation_widgets(bool leave_review = true);

    // ---- The chat page (owns the chat state for the whole run) and the saved-chats page.
    std::unique_ptr<ui::ChatPage> chat_page;
    std::unique_ptr<ui::ChatsPage> chats_page;
    // The character library and detail pages with their actions (character_wiring.cpp).
    std::unique_ptr<ui::CharactersPage> characters_page;
    void start_new_chat(const std::optional<std::string>& character_id = std::nullopt);
    void refresh_conversation_list();

    // ---- The Personas page and its editors (persona_wiring.cpp); made when first shown.
    ui::PersonasPage* personas_page = nullptr;

    // ---- Built-in character
    bool _nell_portrait_needs_remote = false;
    // Where the installed assets live (the brand image, default_characters).
    static std::filesystem::path assets_dir();
    void _ensure_builtin_default_character();
    void _start_builtin_nell_portrait_repair();
    void _apply_builtin_nell_portrait(const QString& portrait_path);

    // ---- Character creator and refinement (windows owned by the authoring unit)
    ui::CharacterAuthoring* character_authoring = nullptr;
    QDialog* open_character_creator();
    // None when the character is not found.
    QDialog* open_refine_character(const QString& character_id);

    // ---- Model and hardware
    std::optional<engine::HardwareInfo> hardware;
    bool model_setup_expert = false;
    std::optional<std::string> selected_model_id;
    std::optional<std::string> active_model;

    // ---- Engine and model set-up (the screens live in src/ui/setup)
    // Where the engine installation downloads from; empty fields take the settings.
    engine::EngineInstallOptions engine_install_options;
    // How long a model download may go without a byte before it counts as stalled.
    std::chrono::milliseconds model_download_stall_time{std::chrono::seconds(60)};
    void show_engine_setup();
    void show_model_setup_choice();
    void show_expert_model_selection();
    void show_hardware_scan(bool return_to_main = false,
                            std::optional<std::string> recommended_id = std::nullopt);
    void show_model_selection(std::optional<std::string> recommended_id = std::nullopt,
                              bool return_to_main = false, bool expert_mode = false);
    void show_model_download();
    void back_to_model_selection();
    void remember_selected_model();

    // ---- Start-up
    // How long the start-up waits for an engine it started.
    engine::EngineStartWait engine_start_wait;
    // How many engine checks this controller has started.
    int startup_checks_started() const { return startup_serial_; }
    void show_starting_screen();
    void show_engine_error(const QString& message);
    void retry_startup();

    // ---- Theme
    std::vector<QPointer<QWidget>> _themed_windows;
    std::optional<bool> _last_windows_light_theme;
    // Where the Windows light/dark answer comes from; replaceable for tests.
    std::function<std::optional<bool>()> theme_query;
    void _configure_styles();
    std::optional<bool> _windows_apps_use_light_theme() const;
    void _apply_scrollbar_theme(std::optional<bool> use_light = std::nullopt);
    void _style_scrollbar(QScrollBar* scrollbar, std::optional<bool> use_light = std::nullopt);
    void _replace_text_view_scrollbar(QAbstractScrollArea* view);
    void _apply_windows_titlebar_theme(QWidget* window, std::optional<bool> use_light);
    void _start_windows_theme_sync();
    void _check_windows_theme();
    // A secondary window owned by the main window, following the title-bar theme.
    QDialog* themed_toplevel();
    // The light/dark scrollbar set in use (dark when there is no answer).
    bool scrollbars_light() const { return scrollbars_light_; }

    // ---- Shell and navigation
    QPointer<QWidget> current_frame;
    QPointer<QWidget> _app_shell_frame;
    QPointer<QWidget> _app_page_host;
    std::map<QString, QPointer<ui::RoundedButton>> _nav_buttons;
    std::optional<QString> _active_nav_page;
    QPointer<ui::RoundedButton> browser_back_button;
    QPointer<ui::RoundedButton> browser_forward_button;
    QPointer<ui::RoundedButton> _account_nav_button;
    QPointer<ui::RoundedButton> _review_nav_button;
    QPointer<QWidget> sidebar_list;
    QPointer<QWidget> local_status_chip;
    QPointer<QLabel> local_status_dot;
    QPointer<QLabel> local_status_text;
    // The history: `_browser_nav_history`, `_browser_nav_index` and `_browser_nav_replaying`.
    ui::NavigationHistory _browser_navigation;

    QWidget* clear_screen();
    QWidget* _prepare_app_page(const QString& active);
    QWidget* build_app_navigation(QWidget* parent, const QString& active = QStringLiteral("Chats"));
    void _set_active_navigation(const QString& active);
    void _install_browser_navigation();
    void browser_back();
    void browser_forward();
    void _sync_browser_navigation_buttons();
    // Records the page just shown (a no-op while replaying).
    void _record_navigation(const QString& route, const QVariantList& args = {},
                            const QVariantMap& kwargs = {});

    // ---- Local status: the poller keeps the state; the chip in the shell shows it.
    ui::LocalStatusPoller* local_status = nullptr;
    void _start_local_status_sync();
    void _render_local_status();

    // ---- Tool windows (each its own unit in src/ui)
    void open_model_manager();
    void open_settings();
    void open_trust_center();
    void open_local_status();
    // The Trash window, and the start-up removal of what has been there too long
    // (trash_wiring.cpp).
    void open_trash();
    void _start_trash_purge();

    // ---- Pages and screens opened by the shell and the start-up; each page is its own unit
    // and these route to it.
    void show_chats_page();
    void show_main_app(const QVariantMap& kwargs = {});
    void show_characters_page();
    void show_character_detail(const QString& character_id);
    void show_personas_page();
    void show_discover_page();
    void show_discover_character(const QString& catalog_id);
    void show_review_submissions_page();

  private:
    void _migrate_user_name_to_persona();
    void _start_startup_check();
    void _open_startup_route(const engine::StartupDecision& decision);
    QWidget* build_top_bar(QWidget* parent);
    QWidget* build_sidebar(QWidget* parent, const QString& active);
    void _start_online_clients();
    void _start_account_check();

    std::shared_ptr<ui::UiCallbackGate> gate_;
    int startup_serial_ = 0;
    bool scrollbars_light_ = false;
    QTimer* theme_timer_ = nullptr;
};

}  // namespace quellor::app
