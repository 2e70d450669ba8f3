/*
 * Walks the visible widget tree to list what Tab can reach, and moves the keyboard focus along
 * that list. collect and collect_layout call each other to build it, starting from reading_order.
 * Both focus_main_widget and the key filter ask for a fresh list on each use, so no stored order
 * can go stale. The filter sits on the whole application, so it first sorts out keys meant for
 * other windows, popups or text fields.
 */
#include "ui/widgets/focus_order.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSet>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

namespace quellor::ui {

namespace {

// The main widget of each page and window, by object name, most specific first.
constexpr const char* kMainWidgets[] = {
    "entry",                     // the chat composer
    "chats_new_chat_button",     // Chats
    "characters_create_button",  // Characters
    "detail_chat_button",        // a character's page
    "personas_create_button",    // Personas
    "discover_search",           // Discover
    "discover_entry_action",     // a catalog entry
    "review_queue_list",         // the review booth
};

// TabFocus is tested as a bit, so StrongFocus and WheelFocus pass while ClickFocus and NoFocus do
// not. A widget with a focus proxy is left out because setFocus on it would land on the proxy, not
// on the entry chosen.
bool reachable(const QWidget* widget) {
    return widget->isVisible() && widget->isEnabled() &&
           (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           widget->focusProxy() == nullptr;
}

void collect(QWidget* widget, QList<QWidget*>& out, QSet<QWidget*>& seen);

void collect_layout(QLayout* layout, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        // An item that holds neither a widget nor a layout, such as a spacer, is passed over.
        if (QWidget* widget = item->widget()) {
            collect(widget, out, seen);
        } else if (QLayout* inner = item->layout()) {
            collect_layout(inner, out, seen);
        }
    }
}

void collect(QWidget* widget, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    // A widget can be met through a layout and again as its parent's child; the first meeting
    // fixes its place. A hidden widget ends the walk for everything below it.
    if (seen.contains(widget) || !widget->isVisible()) {
        return;
    }
    seen.insert(widget);
    if (reachable(widget)) {
        out.append(widget);
    }
    // A scroll area's page sits in its viewport, outside any layout.
    if (auto* area = qobject_cast<QScrollArea*>(widget); area != nullptr && area->widget()) {
        collect(area->widget(), out, seen);
    }
    if (QLayout* layout = widget->layout()) {
        collect_layout(layout, out, seen);
    }
    // Children the layout already gave return at once through `seen`. Child windows, such as a
    // dialog, are parented here but keep a focus of their own.
    for (QObject* child : widget->children()) {
        auto* child_widget = qobject_cast<QWidget*>(child);
        if (child_widget != nullptr && !child_widget->isWindow()) {
            collect(child_widget, out, seen);
        }
    }
}

// Keeps a widget that gets the focus by keyboard inside the visible part of its scroll area.
void reveal(QWidget* widget) {
    // The climb goes on past the first scroll area, since nested areas must each scroll. The 12
    // keeps some pixels free above and below the widget.
    for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            area->ensureWidgetVisible(widget, 0, 12);
        }
    }
}

// Text fields that take Tab as text keep it.
bool wants_tab(const QWidget* widget) {
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
        return !plain->tabChangesFocus() && !plain->isReadOnly();
    }
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget)) {
        return !rich->tabChangesFocus() && !rich->isReadOnly();
    }
    return false;
}

}  // namespace

QList<QWidget*> reading_order(QWidget* top) {
    QList<QWidget*> out;
    QSet<QWidget*> seen;
    if (top != nullptr) {
        collect(top, out, seen);
    }
    return out;
}

bool focus_main_widget(QWidget* container) {
    if (container == nullptr) {
        return false;
    }
    const QList<QWidget*> order = reading_order(container);
    // Names form the outer loop, so their rank beats the place on screen: a reachable "entry" wins
    // over a "discover_search" that comes earlier in the order.
    for (const char* name : kMainWidgets) {
        for (QWidget* widget : order) {
            if (widget->objectName() == QLatin1String(name)) {
                widget->setFocus(Qt::OtherFocusReason);
                return true;
            }
        }
    }
    if (order.isEmpty()) {
        return false;
    }
    order.front()->setFocus(Qt::OtherFocusReason);
    return true;
}

void once_built(QWidget* context, std::function<void()> run) {
    // Both timers carry `context`, so its destruction cancels whichever one is pending. `mutable`
    // lets the function be moved on into the second timer.
    QTimer::singleShot(0, context, [context, run = std::move(run)]() mutable {
        QTimer::singleShot(0, context, std::move(run));
    });
}

ReadingOrderFocus::ReadingOrderFocus(QWidget* window, QObject* owner)
    : QObject(owner), window_(window) {
    qApp->installEventFilter(this);
}

bool ReadingOrderFocus::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    const bool forward = key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier;
    // Shift+Tab can arrive as either key, so both forms count. Ctrl+Tab fits neither test and goes
    // on to its usual receiver.
    const bool backward = key->key() == Qt::Key_Backtab ||
                          (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ShiftModifier);
    if (!forward && !backward) {
        return false;
    }
    auto* target = qobject_cast<QWidget*>(watched);
    if (target == nullptr || target->window() != window_ || wants_tab(target) ||
        QApplication::activePopupWidget() != nullptr) {
        return false;
    }
    const QList<QWidget*> order = reading_order(window_);
    if (order.isEmpty()) {
        return false;
    }
    // The key reaches the focused widget (or the window when nothing has the focus).
    qsizetype at = -1;
    // The focus may sit on a widget outside the list, such as a click-only label; its nearest
    // listed ancestor then serves as the starting point.
    for (QWidget* w = QApplication::focusWidget(); w != nullptr && at < 0; w = w->parentWidget()) {
        at = order.indexOf(w);
    }
    qsizetype next = 0;
    if (at < 0) {
        next = forward ? 0 : order.size() - 1;
    } else {
        // Adding size - 1 steps back without going negative: of 5 entries, 0 leads to (0 + 4) % 5
        // = 4 and 3 leads to 7 % 5 = 2.
        next = (at + (forward ? 1 : order.size() - 1)) % order.size();
    }
    QWidget* chosen = order.at(next);
    chosen->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    reveal(chosen);
    // Swallows the key, or Qt's own focus chain would move the focus a second time.
    return true;
}

}  // namespace quellor::ui
