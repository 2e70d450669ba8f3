#pragma once

#include <map>
#include <set>
#include <string>

#include <QPointer>
#include <QWidget>

class QDialog;

namespace quellor::app {
class QuellorApp;
}

namespace quellor::ui {

class RoundedButton;

// The "Quellor Models" window: one card per selectable model with its state and a "Use" or
// "Install" button. Switching records the model in the settings and on the open conversation;
// installing hands over to the download screen. UI thread; engine queries run on workers.
class ModelManager : public QWidget {
    Q_OBJECT

  public:
    // Asks the engine for its installed models off the UI loop, then opens the window.
    static void open_model_manager(app::QuellorApp& app);

    // Builds the window's content into `window` (made by themed_toplevel) for `installed`.
    ModelManager(app::QuellorApp& app, QDialog* window, const std::set<std::string>& installed);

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

    app::QuellorApp& app_;
    QPointer<QDialog> window_;
    std::map<std::string, QPointer<RoundedButton>> buttons_;
};

}  // namespace quellor::ui
