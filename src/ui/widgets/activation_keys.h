#pragma once

#include <QKeyEvent>

namespace quellor::ui {

// The keys that activate a focused button or clickable frame. Holding one down activates once.
inline bool is_activation_key(const QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Select:
            return true;
        default:
            return false;
    }
}

}  // namespace quellor::ui
