#pragma once

#include <exception>
#include <functional>
#include <utility>

#include <QString>

namespace quellor::ui {

// What the user is told about an action that failed.
struct FailureMessage {
    QString title;
    QString text;
};

// Translates a failure into words fit for the user: a refused store operation or a file that
// could not be written keeps its own message, a database that cannot be read or written and an
// engine failure get a product message, anything else a generic one (never a library's text).
FailureMessage describe_failure(const std::exception_ptr& failure);

// Logs a failure and shows it in a message box on the UI thread; the program goes on.
void report_failure(const std::exception_ptr& failure);

// Runs `action` on the UI thread. An exception is logged and shown in a message box, and the
// program goes on. Code that runs outside an event (start-up, a dialog's own loop ending) uses
// it; every event is already guarded by GuardedApplication.
void run_guarded(const std::function<void()>& action);

// `action` wrapped in run_guarded, for a callback that must not leave the rest of its caller
// undone when it fails (a queued call among several, a step inside a handler); a plain timer or
// slot needs none, since GuardedApplication already guards every event.
template <typename Action>
auto guarded(Action action) {
    return [action = std::move(action)]() mutable { run_guarded(action); };
}

}  // namespace quellor::ui
