#pragma once

#include <functional>

#include <QFrame>

namespace quellor::ui {

// A frame that runs a command on a primary click anywhere on it (labels inside pass their
// clicks up). Used for chips and cards; assistive technologies see it as a push button named
// by its accessible name or its labels (except those marked "decorative"). UI thread.
class ClickableFrame : public QFrame {
    Q_OBJECT

  public:
    explicit ClickableFrame(QWidget* parent, std::function<void()> command = {});
    void setCommand(std::function<void()> command) { command_ = std::move(command); }
    // Runs the command; false when there is none.
    bool invoke();

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    std::function<void()> command_;
};

}  // namespace quellor::ui
