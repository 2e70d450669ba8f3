#pragma once

#include <map>
#include <set>
#include <string>

#include <QPointer>
#include <QWidget>

#include "config/settings.h"
#include "ui/shell/app_context.h"

class QDialog;

namespace quellor::ui {

class ChatPage;
class Navigator;
class RoundedButton;
class WindowFrame;

// What the model manager reads and changes: the model choice, the settings that keep it, the open
// chat and the store of its conversation, and the download screen it hands over to.
struct ModelManagerContext {
    WindowFrame& frame;
    Navigator& navigator;
    ModelChoice& models;
    config::AppSettings& settings;
    const Stores& stores;
    ChatPage& chat_page;
};

// The "Quellor Models" window: one card per selectable model with its state and a "Use" or
// "Install" button. Switching records the model in the settings and on the open conversation;
// installing hands over to the download screen. UI thread; engine queries run on workers.
class ModelManager : public QWidget {
    Q_OBJECT

  public:
    // Asks the engine for its installed models off the UI loop, then opens the window.
    static void open_model_manager(const ModelManagerContext& context);

    // Builds the window's content into `window` (made by themed_toplevel) for `installed`.
    ModelManager(const ModelManagerContext& context, QDialog* window,
                 const std::set<std::string>& installed);

    // Switches to an installed model (the engine is asked again for its exact tag).
    void use_model_from_manager(const std::string& model_id);
    // Selects a model that is not installed and opens its download screen.
    void install_model_from_manager(const std::string& model_id);

    // The card buttons by model id.
    const std::map<std::string, QPointer<RoundedButton>>& buttons() const { return buttons_; }

  private:
    void finish_switch(const std::string& model_id, const std::set<std::string>& installed);
    void set_buttons_enabled(bool enabled);
    void close_window();

    ModelManagerContext context_;
    QPointer<QDialog> window_;
    std::map<std::string, QPointer<RoundedButton>> buttons_;
};

}  // namespace quellor::ui
