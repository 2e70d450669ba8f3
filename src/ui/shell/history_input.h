#pragma once

#include <functional>

#include <QObject>

class QWidget;

namespace quellor::ui {

// Drives a back/forward history from anywhere in one window: Alt+Left and Alt+Right, and the
// mouse's back and forward buttons. Owned by `owner` (whose lifetime bounds the callbacks);
// UI thread.
class HistoryInput : public QObject {
  public:
    HistoryInput(QWidget* window, QObject* owner, std::function<void()> back,
                 std::function<void()> forward);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* window_;
    std::function<void()> back_;
    std::function<void()> forward_;
};

}  // namespace quellor::ui
