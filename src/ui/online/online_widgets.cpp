#include "ui/online/online_widgets.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "config/constants.h"
#include "config/json_field.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/theme.h"

namespace quellor::ui::online_ui {

QString text_of(const config::Json& object, const char* key, const QString& fallback) {
    const std::string text = config::field_or(object, key, "");
    return text.empty() ? fallback : QString::fromStdString(text);
}

QString site_name() {
    return QString::fromStdString(config::SERVICE_SITE_NAME());
}

QLineEdit* entry(QWidget* parent, const QString& object_name, int extra, bool masked) {
    auto* line = new QLineEdit(parent);
    line->setObjectName(object_name);
    line->setFont(ui_font(10));
    line->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; "
                                       "padding: %3px 6px; selection-background-color: %4; }")
                            .arg(color("input").name(), color("text").name())
                            .arg(extra)
                            .arg(color("selected").name()));
    if (masked) {
        line->setEchoMode(QLineEdit::Password);
    }
    return line;
}

QFrame* box(QWidget* parent, const QString& object_name, int margin_x, int margin_y,
            const char* background, const char* border_colour) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(object_name);
    frame->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
            .arg(object_name, color(background).name(), color(border_colour).name()));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(margin_x, margin_y, margin_x, margin_y);
    layout->setSpacing(4);
    return frame;
}

QLabel* muted_text(QWidget* parent, const QString& text, int wrap, const QString& object_name,
                   const char* colour, int points) {
    QLabel* shown = label(parent, text,
                          {{QStringLiteral("fg"), color(colour)},
                           {QStringLiteral("font"), ui_font(points)},
                           {QStringLiteral("wraplength"), wrap}});
    shown->setObjectName(object_name);
    make_selectable(shown);
    return shown;
}

}  // namespace quellor::ui::online_ui
