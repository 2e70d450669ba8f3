#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "engine/engine_installer.h"

class QLabel;
class QProgressBar;

namespace quellor::ui {
class Navigator;
class RoundedButton;
class UiCallbackGate;
}  // namespace quellor::ui

namespace quellor::ui::setup {

// The engine installation screen: offers to install the engine, shows the worker's progress and
// ends as installed ("Continue") or failed ("Try Again"). UI thread; the installation runs on a
// core worker whose reports arrive through the callback gate. Closing it cancels the worker.
class EngineSetupScreen : public QWidget {
    Q_OBJECT

  public:
    // "Continue" after the installation asks `navigator` for the model set-up.
    EngineSetupScreen(QWidget* parent, Navigator& navigator, engine::EngineInstallOptions options);
    ~EngineSetupScreen() override;

    void begin_engine_install();
    void engine_install_finished();
    void engine_install_failed(const QString& message);

    QPointer<QLabel> engine_title;
    QPointer<QLabel> engine_status;
    QPointer<QProgressBar> engine_progress;
    QPointer<QLabel> engine_detail;
    QPointer<RoundedButton> engine_button;

  private:
    void apply(const engine::EngineInstallUpdate& update);

    Navigator& navigator_;
    engine::EngineInstallOptions options_;
    std::shared_ptr<UiCallbackGate> gate_;
    std::shared_ptr<engine::EngineInstall> install_;
    int last_value_ = 0;
};

}  // namespace quellor::ui::setup
