#pragma once

#include <QCoreApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include "ui/guarded_application.h"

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
