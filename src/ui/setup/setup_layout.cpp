/*
 * Builds the common parts of a set-up screen: the column layout, already installed on its frame,
 * and the title and text labels, which the caller still has to add to a layout.
 */
#include "ui/setup/setup_layout.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/widgets/theme.h"

namespace quellor::ui::setup {

QVBoxLayout* setup_column(QWidget* frame, int top_bottom) {
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(44, top_bottom, 44, top_bottom);
    layout->setSpacing(0);
    // Comes after the layout is installed, since the call is handed only the frame and can reach
    // the layout only through it.
    add_branding(frame);
    return layout;
}

QLabel* setup_title(QWidget* parent, const QString& text, const char* object_name) {
    QLabel* title = label(parent, text, {{QStringLiteral("font"), ui_font(19, true)}});
    title->setObjectName(QLatin1String(object_name));
    return title;
}

QLabel* setup_text(QWidget* parent, const QString& text, const char* object_name, int wrap,
                   int points) {
    QLabel* line = label(parent, text,
                         {{QStringLiteral("fg"), color("muted")},
                          {QStringLiteral("font"), ui_font(points)},
                          {QStringLiteral("wraplength"), wrap},
                          {QStringLiteral("anchor"), QStringLiteral("w")}});
    line->setObjectName(QLatin1String(object_name));
    line->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return line;
}

}  // namespace quellor::ui::setup
