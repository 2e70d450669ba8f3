// Stand-ins for pages and dialogs whose own units are not part of the program yet. Each one is
// deleted from here when its real page lands.
#include <QLabel>
#include <QVBoxLayout>

#include "app/quellor_app.h"
#include "ui/rounded_button.h"
#include "ui/theme.h"

namespace quellor::app {

void QuellorApp::show_placeholder_page(const QString& active, const QString& title,
                                       const QString& text) {
    QWidget* host = _prepare_app_page(active);
    auto* page = new QWidget(host);
    page->setObjectName(QStringLiteral("placeholder_page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(6);
    QLabel* heading = ui::label(page, title, {{QStringLiteral("font"), ui::ui_font(20, true)}});
    heading->setObjectName(QStringLiteral("placeholder_title"));
    layout->addWidget(heading);
    QLabel* body = ui::label(page, text, {{QStringLiteral("fg"), ui::color("muted")}});
    body->setObjectName(QStringLiteral("placeholder_text"));
    layout->addWidget(body);
    layout->addStretch(1);
    host->layout()->addWidget(page);
}

void QuellorApp::show_personas_page() {
    show_placeholder_page(QStringLiteral("Personas"), QStringLiteral("Personas"),
                          QStringLiteral("Your personas will appear here."));
    _record_navigation(QStringLiteral("show_personas_page"));
}

}  // namespace quellor::app
