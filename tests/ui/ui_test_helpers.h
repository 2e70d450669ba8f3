#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWidget>

#include "ui/shell/guarded_application.h"

namespace quellor::testing {

// Delivers a mouse event straight to `widget`, as the window system would during a press.
inline void send_mouse(QWidget* widget, QEvent::Type type, QPointF pos,
                       Qt::MouseButton button = Qt::LeftButton,
                       Qt::MouseButtons buttons = Qt::NoButton) {
    const QPointF global = widget->mapToGlobal(pos);
    QMouseEvent event(type, pos, global, button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

inline void send_enter(QWidget* widget) {
    const QPointF pos(widget->width() / 2.0, widget->height() / 2.0);
    QEnterEvent event(pos, pos, widget->mapToGlobal(pos));
    QCoreApplication::sendEvent(widget, &event);
}

inline void send_leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &event);
}

// A full click: press and release at `pos`.
inline void click(QWidget* widget, QPointF pos) {
    send_mouse(widget, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
    send_mouse(widget, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}

inline void click(QWidget* widget) {
    click(widget, QPointF(widget->width() / 2.0, widget->height() / 2.0));
}

// The title of the page shown in the shell's page host (empty when there is none).
inline QString shown_page_title(const QWidget* page_host) {
    if (page_host == nullptr) {
        return {};
    }
    const auto* title = page_host->findChild<QLabel*>(QStringLiteral("page_title"));
    return title != nullptr ? title->text() : QString();
}

// How a scrollbar is drawn: the colour of its thumb's middle and of its trough just past the
// thumb (below or right of it, or above or left when the thumb is at the end).
struct ScrollbarColours {
    QColor thumb;
    QColor trough;
};
inline ScrollbarColours drawn_scrollbar_colours(QScrollBar* bar) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    const QRect slider = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                      QStyle::SC_ScrollBarSlider, bar);
    const QImage drawn = bar->grab().toImage();
    const bool vertical = bar->orientation() == Qt::Vertical;
    const QRect groove = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                      QStyle::SC_ScrollBarGroove, bar);
    QPoint trough;
    if (vertical) {
        const bool room_after = groove.bottom() - slider.bottom() > 4;
        trough = QPoint(bar->width() / 2, room_after ? slider.bottom() + 3 : slider.top() - 3);
    } else {
        const bool room_after = groove.right() - slider.right() > 4;
        trough = QPoint(room_after ? slider.right() + 3 : slider.left() - 3, bar->height() / 2);
    }
    return {drawn.pixelColor(slider.center()), drawn.pixelColor(trough)};
}

// Runs the deletions that discarded widgets are waiting for.
inline void flush_deletions() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

}  // namespace quellor::testing

// QTEST_MAIN on the program's own application object, so an exception thrown by a handler is
// caught and shown as in the program.
#define QUELLOR_UI_TEST_MAIN(TestObject)                                             \
    QTEST_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(quellor::ui::GuardedApplication) \
                                       QTEST_DISABLE_KEYPAD_NAVIGATION)
