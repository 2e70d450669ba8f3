#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QPointer>
#include <QWidget>

#include "config/model_choices.h"
#include "config/settings.h"
#include "engine/model_download.h"
#include "ui/shell/app_context.h"

class QButtonGroup;
class QLabel;
class QProgressBar;

namespace quellor::ui {
class Navigator;
class RoundedButton;
class UiCallbackGate;
}  // namespace quellor::ui

namespace quellor::ui::setup {

// What the model set-up screens read and change: the shared model choice, the settings the
// choice is kept in, and the routes between the screens.
struct ModelSetupContext {
    Navigator& navigator;
    ModelChoice& models;
    config::AppSettings& settings;
    // How long a model download may go without a byte before it counts as stalled.
    std::chrono::milliseconds download_stall_time;
};

// Writes the chosen model into the settings (best effort: the choice holds for this run).
void remember_selected_model(const ModelChoice& models, config::AppSettings& settings);

// The choice between guided and expert model setup. UI thread.
class ModelSetupChoiceScreen : public QWidget {
    Q_OBJECT

  public:
    ModelSetupChoiceScreen(QWidget* parent, const ModelSetupContext& context);
};

// "Checking this computer": runs the hardware scan on a core worker, then opens the selection.
class HardwareScanScreen : public QWidget {
    Q_OBJECT

  public:
    HardwareScanScreen(QWidget* parent, const ModelSetupContext& context,
                       std::optional<std::string> recommended_id, bool return_to_main);
    ~HardwareScanScreen() override;

  private:
    std::shared_ptr<UiCallbackGate> gate_;
};

// One card per model, the hardware summary in guided mode, the storage checks, and the footer
// that goes on to the chats page or the download. UI thread.
class ModelSelectionScreen : public QWidget {
    Q_OBJECT

  public:
    ModelSelectionScreen(QWidget* parent, const ModelSetupContext& context,
                         std::optional<std::string> recommended_id, bool return_to_main,
                         bool expert_mode);

    // The key of the selected card.
    std::string model_var() const { return model_var_; }
    void select(const std::string& model_id);
    void update_model_choice_detail();
    void use_selected_model();

  private:
    // "Cancel": back to the chats on an installed model.
    void cancel_to_chats();
    void return_to_model_in_use();
    void show_installed(std::set<std::string> installed);
    // The engine's tag of `choice` when installed; none also while the answer is awaited.
    std::optional<std::string> installed_tag(const config::ModelChoice& choice) const;

    ModelSetupContext context_;
    std::string model_var_;
    QButtonGroup* group_ = nullptr;
    QLabel* detail_ = nullptr;
    std::map<std::string, QLabel*> size_labels_;
    // The engine's installed models; none until its answer arrives.
    std::optional<std::set<std::string>> installed_;
    // What the user pressed before that answer arrived, done once it is here.
    std::function<void()> after_answer_;
};

// The download of the chosen model through the engine, with its finished and failed states.
// UI thread; the pull runs on a core worker, cancelled when the screen goes away.
class ModelDownloadScreen : public QWidget {
    Q_OBJECT

  public:
    ModelDownloadScreen(QWidget* parent, const ModelSetupContext& context);
    ~ModelDownloadScreen() override;

    void begin_download();
    void download_finished();
    void download_failed(const QString& message);

  private:
    void apply(const engine::ModelDownloadUpdate& update);

    ModelSetupContext context_;
    std::string model_id_;
    std::shared_ptr<UiCallbackGate> gate_;
    std::shared_ptr<engine::ModelDownload> download_;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* detail_ = nullptr;
    RoundedButton* primary_ = nullptr;
    RoundedButton* secondary_ = nullptr;
};

}  // namespace quellor::ui::setup
