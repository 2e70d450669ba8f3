#include "ui/widget_lifetime.h"

#include <QLayout>
#include <QWidget>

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
