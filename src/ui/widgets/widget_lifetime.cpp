#include "ui/widgets/widget_lifetime.h"

#include <algorithm>

#include <QApplication>
#include <QLayout>
#include <QPointer>
#include <QWidget>

#include "ui/widgets/focus_order.h"

namespace quellor::ui {

namespace {

void empty_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QLayout* inner = item->layout()) {
            empty_layout(inner);
        }
        if (QWidget* widget = item->widget()) {
            discard_widget(widget);
        }
        delete item;
    }
}

// After `container` is refilled, puts the keyboard focus back on the control that had it (the
// one of the same name and place), or on the container's main widget, so a click that rebuilds
// part of a page does not drop the focus to the top of the window.
void keep_focus_through_rebuild(QWidget* container) {
    QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr || !container->isAncestorOf(focused)) {
        return;
    }
    const QString name = focused->objectName();
    const qsizetype index =
        name.isEmpty() ? -1 : container->findChildren<QWidget*>(name).indexOf(focused);
    once_built(container, [target = QPointer<QWidget>(container), name, index] {
        if (!target || !target->isVisible()) {
            return;
        }
        if (index >= 0) {
            QList<QWidget*> same;
            for (QWidget* widget : reading_order(target)) {
                if (widget->objectName() == name) {
                    same.append(widget);
                }
            }
            if (!same.isEmpty()) {
                same.at(std::min(index, same.size() - 1))->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
        focus_main_widget(target);
    });
}

}  // namespace

void discard_widget(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

void clear_children(QWidget* container) {
    if (container == nullptr) {
        return;
    }
    keep_focus_through_rebuild(container);
    if (QLayout* layout = container->layout()) {
        empty_layout(layout);
    }
    for (QWidget* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isWindow()) {
            discard_widget(child);
        }
    }
}

}  // namespace quellor::ui
