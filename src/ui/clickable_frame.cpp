#include "ui/clickable_frame.h"

#include <QMouseEvent>

#include "ui/accessible_button.h"

namespace quellor::ui {

ClickableFrame::ClickableFrame(QWidget* parent, std::function<void()> command)
    : QFrame(parent), command_(std::move(command)) {
    install_button_accessibility();
    setCursor(Qt::PointingHandCursor);
}

bool ClickableFrame::invoke() {
    if (!command_) {
        return false;
    }
    const auto command = command_;  // the command may replace this frame
    command();
    return true;
}

void ClickableFrame::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && invoke()) {
        return;
    }
    QFrame::mousePressEvent(event);
}

}  // namespace quellor::ui
