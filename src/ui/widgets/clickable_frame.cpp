#include "ui/widgets/clickable_frame.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

#include "ui/widgets/accessible_button.h"
#include "ui/widgets/activation_keys.h"
#include "ui/widgets/guarded_call.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

ClickableFrame::ClickableFrame(QWidget* parent, std::function<void()> command)
    : QFrame(parent), command_(std::move(command)) {
    install_button_accessibility();
    setCursor(Qt::PointingHandCursor);
    // Reachable by Tab; a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
}

bool ClickableFrame::invoke() {
    if (!command_) {
        return false;
    }
    const auto command = command_;  // the command may replace this frame
    run_guarded(command);
    return true;
}

void ClickableFrame::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && invoke()) {
        return;
    }
    QFrame::mousePressEvent(event);
}

void ClickableFrame::keyPressEvent(QKeyEvent* event) {
    if (!is_activation_key(event)) {
        QFrame::keyPressEvent(event);
        return;
    }
    if (!event->isAutoRepeat()) {
        invoke();
    }
}

void ClickableFrame::focusInEvent(QFocusEvent* event) {
    QFrame::focusInEvent(event);
    update();
}

void ClickableFrame::focusOutEvent(QFocusEvent* event) {
    QFrame::focusOutEvent(event);
    update();
}

void ClickableFrame::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (!hasFocus()) {
        return;
    }
    // The ring covers the frame's own border, inside the widget.
    QPainter painter(this);
    painter.setPen(QPen(focus_ring_colour(background_of(this)), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

}  // namespace quellor::ui
