#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QLabel;
class QTimer;

namespace quellor::ui {

class UiCallbackGate;

// The chip's state from one engine check: "offline" when the engine does not answer, "ready"
// when it answers and a model is active, "starting" when it answers without one.
QString local_status_state_for(bool engine_running, bool model_active);

// Paints the status chip's dot and text for `state`; a label that is gone is skipped.
void render_local_status(QLabel* dot, QLabel* text, const QString& state);

// Polls the local engine for the life of the program and keeps the status state. Each poll
// schedules the next, then starts one check on a worker unless one is still in flight; the
// answer comes back to the UI thread, where the state changes and `on_change` runs.
// Lives on the UI thread.
class LocalStatusPoller : public QObject {
    Q_OBJECT

  public:
    using Check = std::function<bool()>;

    // `model_active` is asked on the UI thread when an answer arrives. `check` runs on the
    // worker (the engine's version query unless replaced).
    LocalStatusPoller(QObject* parent, std::function<bool()> model_active,
                      std::function<void()> on_change, Check check = {});
    ~LocalStatusPoller() override;
    LocalStatusPoller(const LocalStatusPoller&) = delete;
    LocalStatusPoller& operator=(const LocalStatusPoller&) = delete;

    // (Re)starts polling: the first poll after `first`, then every `every`.
    void start(std::chrono::milliseconds first = std::chrono::milliseconds(250),
               std::chrono::milliseconds every = std::chrono::milliseconds(2500));
    // One poll now (skipped while a check is in flight).
    void poll();

    // "checking" until the first answer, then "ready", "starting" or "offline".
    const QString& state() const { return _local_status_state; }
    // Whether a check is in flight.
    bool checking() const { return _local_status_checking; }
    // How many checks have been started.
    int checks_started() const { return checks_started_; }

  private:
    void finish(bool engine_running);

    QString _local_status_state = QStringLiteral("checking");
    bool _local_status_checking = false;
    int checks_started_ = 0;
    std::function<bool()> model_active_;
    std::function<void()> on_change_;
    Check check_;
    QTimer* timer_;
    std::chrono::milliseconds every_{2500};
    std::shared_ptr<UiCallbackGate> gate_;
};

}  // namespace quellor::ui
