#pragma once

#include <QPointer>
#include <QWidget>

#include "engine/network_state.h"

class QDialog;

namespace quellor::ui {

class WindowFrame;

// The "Quellor Trust Center" window: where data and models live, what stays on this computer
// and when the internet is used. UI thread; the engine check runs on a worker before it opens.
class TrustCenter : public QWidget {
    Q_OBJECT

  public:
    static void open_trust_center(WindowFrame& frame);

    TrustCenter(QWidget* main_window, QDialog* window, const engine::NetworkState& state);

  private:
    // The parent of the error box when the data folder cannot be opened.
    QPointer<QWidget> main_window_;
    QPointer<QDialog> window_;
};

}  // namespace quellor::ui
