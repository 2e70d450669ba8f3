#pragma once

#include <QPointer>
#include <QWidget>

#include "engine/network_state.h"

class QDialog;

namespace quellor::app {
class QuellorApp;
}

namespace quellor::ui {

// The "Local AI Status" window: whether the engine answers, the active model and the engine's
// address, from a fresh check made when it opens. UI thread; the check runs on a worker.
class LocalStatusDialog : public QWidget {
    Q_OBJECT

  public:
    // Checks the engine off the UI loop, then opens the window with the answer.
    static void open_local_status(app::QuellorApp& app);

    LocalStatusDialog(app::QuellorApp& app, QDialog* window, const engine::NetworkState& state);

  private:
    app::QuellorApp& app_;
    QPointer<QDialog> window_;
};

}  // namespace quellor::ui
