/*
 * Turns a periodic yes-or-no check of the local engine into a status word and paints that word on
 * two labels. The poller's timer calls poll(), which runs the check on a worker; the answer
 * returns through the gate to finish(), which stores the new state and calls the change callback.
 * The in-flight mark is set in poll() and cleared in finish(), so checks never overlap.
 */
#include "ui/shell/local_status.h"

#include <QLabel>
#include <QTimer>

#include "config/worker_pool.h"
#include "engine/engine_control.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::ui {

QString local_status_state_for(bool engine_running, bool model_active) {
    if (!engine_running) {
        return QStringLiteral("offline");
    }
    return model_active ? QStringLiteral("ready") : QStringLiteral("starting");
}

// A state other than "ready" or "offline", such as the initial "checking", keeps the STARTING
// words and the warning tone.
void render_local_status(QLabel* dot, QLabel* text, const QString& state) {
    QString words = QStringLiteral(" STARTING");
    const char* tone = "warning";
    if (state == QLatin1String("ready")) {
        words = QStringLiteral(" LOCAL");
        tone = "success";
    } else if (state == QLatin1String("offline")) {
        words = QStringLiteral(" OFFLINE");
        tone = "danger";
    }
    if (dot != nullptr) {
        set_foreground(dot, color(tone));
    }
    if (text != nullptr) {
        text->setText(words);
    }
}

LocalStatusPoller::LocalStatusPoller(QObject* parent, std::function<bool()> model_active,
                                     std::function<void()> on_change, Check check)
    : QObject(parent),
      model_active_(std::move(model_active)),
      on_change_(std::move(on_change)),
      check_(check ? std::move(check) : Check([] { return engine::ollama_running(); })),
      timer_(new QTimer(this)),
      gate_(std::make_shared<UiCallbackGate>(this)) {
    // Single shot, because poll() arms the timer again itself.
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &LocalStatusPoller::poll);
}

LocalStatusPoller::~LocalStatusPoller() {
    // A check still in flight finds the gate closed and drops its answer.
    gate_->close();
}

void LocalStatusPoller::start(std::chrono::milliseconds first, std::chrono::milliseconds every) {
    every_ = every;
    timer_->start(first);
}

void LocalStatusPoller::poll() {
    // Re-armed before the busy test, so a slow check cannot stop the polling. At 2500 ms, a check
    // lasting 6 s makes the polls at 2.5 s and 5 s return early, and the one at 7.5 s starts the
    // next.
    timer_->start(every_);
    if (_local_status_checking) {
        return;
    }
    _local_status_checking = true;
    ++checks_started_;
    // The worker uses its own copies of the gate and the check; `this` is used only inside the
    // posted task.
    config::start_worker([gate = gate_, check = check_, this] {
        bool running = false;
        try {
            running = check();
        } catch (...) {
            running = false;  // any failure counts as the engine not answering
        }
        // A refused hand-over means the poller is gone: there is no mark left to clear.
        gate->post([this, running] { finish(running); });
    });
}

void LocalStatusPoller::finish(bool engine_running) {
    // Cleared before the callback runs, so a poll() made from there can start a check.
    _local_status_checking = false;
    _local_status_state = local_status_state_for(engine_running, model_active_ && model_active_());
    if (on_change_) {
        on_change_();
    }
}

}  // namespace quellor::ui
