#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <QObject>

#include "config/worker_pool.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::ui {

// Runs `work` on the program's worker pool and hands its result to `done` on the UI loop of
// `context`; the result is dropped when `context` is destroyed first. `work` must own everything it
// touches (it may outlive the context) and must not throw. Call from the UI thread.
template <typename Result>
void run_in_background(QObject* context, std::function<Result()> work,
                       std::function<void(Result)> done) {
    auto gate = std::make_shared<UiCallbackGate>(context);
    const QMetaObject::Connection closer =
        QObject::connect(context, &QObject::destroyed, [gate] { gate->close(); });
    config::start_worker([gate, closer, work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        gate->post([closer, done = std::move(done), result = std::move(result)]() mutable {
            QObject::disconnect(closer);  // the context lived to see the answer
            done(std::move(result));
        });
    });
}

}  // namespace quellor::ui
