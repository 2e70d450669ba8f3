#pragma once

#include <QPointer>
#include <QWidget>

#include "engine/network_state.h"

class QDialog;

namespace quellor::app {
class QuellorApp;
}

namespace quellor::ui {

// The "Quellor Trust Center" window: where data and models live, what stays on this computer
// and when the internet is used. UI thread; the engine check runs on a worker before it opens.
class TrustCenter : public QWidget {
    Q_OBJECT

  public:
    static void open_trust_center(app::QuellorApp& app);

    TrustCenter(app::QuellorApp& app, QDialog* window, const engine::NetworkState& state);

  private:
    app::QuellorApp& app_;
    QPointer<QDialog> window_;
};

}  // namespace quellor::ui
