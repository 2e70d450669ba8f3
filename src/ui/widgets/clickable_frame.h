#pragma once

#include <functional>

#include <QFrame>

namespace quellor::ui {

// A frame that runs a command on a primary click anywhere on it (labels inside pass their
// clicks up), or on Enter or Space once reached by Tab. Used for chips and cards; assistive
// technologies see it as one push button named by its accessible name or its labels (except
// those marked "decorative"). UI thread.
class ClickableFrame : public QFrame {
    Q_OBJECT

  public:
    explicit ClickableFrame(QWidget* parent, std::function<void()> command = {});
    void setCommand(std::function<void()> command) { command_ = std::move(command); }
    // Runs the command; false when there is none.
    bool invoke();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::function<void()> command_;
};

}  // namespace quellor::ui
