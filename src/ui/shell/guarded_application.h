#pragma once

#include <QApplication>

namespace quellor::ui {

// The program's QApplication. Every event, and so every signal, slot, timer, event filter and
// queued call, is delivered through notify(), which catches what a handler throws and tells the
// user as run_guarded does, so no entry point can let an exception end the program.
class GuardedApplication : public QApplication {
  public:
    GuardedApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quellor::ui
