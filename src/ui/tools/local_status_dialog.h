#pragma once

#include <QPointer>
#include <QWidget>

#include "engine/network_state.h"
#include "ui/shell/app_context.h"

class QDialog;

namespace quellor::ui {

class Navigator;
class WindowFrame;

// The "Local AI Status" window: whether the engine answers, the active model and the engine's
// address, from a fresh check made when it opens. UI thread; the check runs on a worker.
class LocalStatusDialog : public QWidget {
    Q_OBJECT

  public:
    // Checks the engine off the UI loop, then opens the window with the answer.
    // "Trust Center" asks `navigator` for that window; `models` names the active model.
    static void open_local_status(WindowFrame& frame, Navigator& navigator,
                                  const ModelChoice& models);

    LocalStatusDialog(Navigator& navigator, const ModelChoice& models, QDialog* window,
                      const engine::NetworkState& state);

  private:
    Navigator& navigator_;
    QPointer<QDialog> window_;
};

}  // namespace quellor::ui
