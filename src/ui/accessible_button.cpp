#include "ui/accessible_button.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

#include "ui/clickable_frame.h"
#include "ui/rounded_button.h"

namespace quellor::ui {

namespace {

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
        return parts.join(QLatin1Char(' '));
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (auto* button = qobject_cast<RoundedButton*>(widget())) {
            state.disabled = button->disabled();
            state.pressed = button->pressed();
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

}  // namespace quellor::ui
