#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QObject>

#include "ui/widgets/guarded_call.h"

namespace quellor::ui {

// Hands callbacks from worker threads to the UI loop of a context object, for as long as that
// object lives. Workers keep a shared_ptr; the owner closes the gate before it goes away, and Qt
// drops calls still queued for a destroyed context. Thread-safe.
class UiCallbackGate {
  public:
    explicit UiCallbackGate(QObject* context) : context_(context) {}

    // Queues `callback` on the context's thread; false (and dropped) once the gate is closed.
    // The callback runs guarded: a failure is shown to the user instead of ending the program.
    bool post(std::function<void()> callback) {
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) {
            return false;
        }
        return QMetaObject::invokeMethod(context_, guarded(std::move(callback)),
                                         Qt::QueuedConnection);
    }

    void close() {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }

  private:
    std::mutex mutex_;
    QObject* context_;
};

}  // namespace quellor::ui
