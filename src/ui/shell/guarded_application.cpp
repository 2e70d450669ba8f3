/*
 * Forwards each event to Qt's own delivery inside a try block; a throw is reported and the event
 * then counts as not handled.
 */
#include "ui/shell/guarded_application.h"

#include <exception>

#include "ui/widgets/guarded_call.h"

namespace quellor::ui {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_failure(std::current_exception());
        return false;
    }
}

}  // namespace quellor::ui
