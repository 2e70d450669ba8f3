#pragma once

#include <optional>
#include <string>

#include <QString>
#include <QVariantMap>

class QDialog;

namespace quellor::ui {

// The routes a page, window or set-up screen may ask for: the pages of the main window, the
// windows opened over it and the steps of the engine and model set-up. The controller
// implements it; a page never needs to know who shows the page it asks for. UI thread.
class Navigator {
  public:
    // ---- Pages of the main window
    virtual void show_chats_page() = 0;
    // The chat page; `kwargs` may name the conversation to open ("conversation_id").
    virtual void show_main_app(const QVariantMap& kwargs = {}) = 0;
    // A new chat, with the character of that id or the default one.
    virtual void start_new_chat(const std::optional<std::string>& character_id = std::nullopt) = 0;
    virtual void refresh_conversation_list() = 0;
    virtual void show_characters_page() = 0;
    virtual void show_character_detail(const QString& character_id) = 0;
    virtual void show_personas_page() = 0;
    virtual void show_discover_page() = 0;
    virtual void show_discover_character(const QString& catalog_id) = 0;
    virtual void show_review_submissions_page() = 0;

    // ---- Windows over the main window
    virtual void open_account_dialog(const QString& initial_mode = QStringLiteral("login")) = 0;
    virtual QDialog* open_character_creator() = 0;
    // None when the character is not found.
    virtual QDialog* open_refine_character(const QString& character_id) = 0;
    virtual void open_publication_application(const QString& character_id) = 0;
    virtual void preview_character_in_discover(const QString& character_id) = 0;
    virtual void open_model_manager() = 0;
    virtual void open_settings() = 0;
    virtual void open_trust_center() = 0;
    virtual void open_local_status() = 0;
    virtual void open_trash() = 0;

    // ---- Engine and model set-up
    virtual void show_engine_setup() = 0;
    virtual void show_model_setup_choice() = 0;
    virtual void show_expert_model_selection() = 0;
    virtual void show_hardware_scan(bool return_to_main = false,
                                    std::optional<std::string> recommended_id = std::nullopt) = 0;
    virtual void show_model_selection(std::optional<std::string> recommended_id = std::nullopt,
                                      bool return_to_main = false, bool expert_mode = false) = 0;
    virtual void show_model_download() = 0;
    virtual void back_to_model_selection() = 0;
    virtual void retry_startup() = 0;

  protected:
    Navigator() = default;
    ~Navigator() = default;
    Navigator(const Navigator&) = default;
    Navigator& operator=(const Navigator&) = default;
};

}  // namespace quellor::ui
