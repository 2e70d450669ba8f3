#include "ui/widgets/accessible_button.h"

#include <algorithm>
#include <vector>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/rounded_button.h"

namespace quellor::ui {

namespace {

constexpr const char* kSelectedProperty = "quellor_accessible_selected";
constexpr const char* kCaptionProperty = "quellor_accessible_caption";

// A push button to assistive technologies. The name is the widget's accessible name when set,
// else the button's text, or for a clickable frame the texts of its non-decorative labels.
class PushButtonAccessible : public QAccessibleWidget {
  public:
    explicit PushButtonAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name) {
            return QAccessibleWidget::text(kind);
        }
        if (!widget()->accessibleName().isEmpty()) {
            return widget()->accessibleName();
        }
        if (auto* button = qobject_cast<RoundedButton*>(widget())) {
            return button->text();
        }
        QStringList parts;
        for (const QLabel* part : widget()->findChildren<QLabel*>()) {
            if (part->property("decorative").toBool()) {
                continue;
            }
            if (const QString text = part->text().trimmed(); !text.isEmpty()) {
                parts << text;
            }
        }
        if (captioned()) {
            return widget()->property(kCaptionProperty).toString() + QStringLiteral(": ") +
                   parts.join(QLatin1Char(' ')).toLower();
        }
        return parts.join(QLatin1Char(' '));
    }

    // A captioned frame is one element: its labels are part of its name, not children.
    int childCount() const override {
        return captioned() ? static_cast<int>(children_shown().size())
                           : QAccessibleWidget::childCount();
    }
    QAccessibleInterface* child(int index) const override {
        if (!captioned()) {
            return QAccessibleWidget::child(index);
        }
        const auto shown = children_shown();
        if (index < 0 || index >= static_cast<int>(shown.size())) {
            return nullptr;
        }
        return QAccessible::queryAccessibleInterface(shown[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!captioned()) {
            return QAccessibleWidget::indexOfChild(child);
        }
        const auto shown = children_shown();
        const auto it = std::find(shown.begin(), shown.end(), child->object());
        return it == shown.end() ? -1 : static_cast<int>(it - shown.begin());
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (auto* button = qobject_cast<RoundedButton*>(widget())) {
            state.disabled = button->disabled();
            state.pressed = button->pressed();
        }
        if (const QVariant selected = widget()->property(kSelectedProperty); selected.isValid()) {
            state.selectable = true;
            state.selected = selected.toBool();
        }
        return state;
    }

    QStringList actionNames() const override {
        if (state().disabled) {
            return {};
        }
        return {QAccessibleActionInterface::pressAction()};
    }

    void doAction(const QString& action) override {
        if (action != QAccessibleActionInterface::pressAction()) {
            return;
        }
        if (auto* button = qobject_cast<RoundedButton*>(widget())) {
            button->invoke();
        } else if (auto* frame = qobject_cast<ClickableFrame*>(widget())) {
            frame->invoke();
        }
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    bool captioned() const { return !widget()->property(kCaptionProperty).toString().isEmpty(); }

    // The child widgets other than labels.
    std::vector<QObject*> children_shown() const {
        std::vector<QObject*> shown;
        for (QObject* object : widget()->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (child != nullptr && !child->isWindow() && qobject_cast<QLabel*>(child) == nullptr) {
                shown.push_back(child);
            }
        }
        return shown;
    }
};

QAccessibleInterface* button_factory(const QString&, QObject* object) {
    if (qobject_cast<RoundedButton*>(object) != nullptr ||
        qobject_cast<ClickableFrame*>(object) != nullptr) {
        return new PushButtonAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

void install_button_accessibility() {
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(button_factory);
    }
}

void set_accessible_selected(QWidget* widget, bool selected) {
    if (widget == nullptr) {
        return;
    }
    const QVariant before = widget->property(kSelectedProperty);
    widget->setProperty(kSelectedProperty, selected);
    if (QAccessible::isActive() && (!before.isValid() || before.toBool() != selected)) {
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(widget, changed);
        QAccessible::updateAccessibility(&event);
    }
}

void set_accessible_caption(QWidget* frame, const QString& caption) {
    if (frame != nullptr) {
        frame->setProperty(kCaptionProperty, caption);
    }
}

}  // namespace quellor::ui
