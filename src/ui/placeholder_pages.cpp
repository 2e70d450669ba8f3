// Stand-ins for pages and dialogs whose own units are not part of the program yet. Each one is
// deleted from here when its real page lands.
#include <QDialog>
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

void QuellorApp::show_discover_page() {
    show_placeholder_page(QStringLiteral("Discover"), QStringLiteral("Discover"),
                          QStringLiteral("Community characters will appear here."));
    _record_navigation(QStringLiteral("show_discover_page"));
}

void QuellorApp::show_discover_character(const QString& catalog_id) {
    show_placeholder_page(QStringLiteral("Discover"), QStringLiteral("Discover"),
                          QStringLiteral("Catalog entries open here."));
    _record_navigation(QStringLiteral("show_discover_character"), {catalog_id});
}

void QuellorApp::show_review_submissions_page() {
    show_placeholder_page(QStringLiteral("Review"), QStringLiteral("Review"),
                          QStringLiteral("Submissions waiting for review will appear here."));
    _record_navigation(QStringLiteral("show_review_submissions_page"));
}

void QuellorApp::show_placeholder_dialog(const QString& title, const QString& text) {
    QDialog* dialog = themed_toplevel();
    dialog->setObjectName(QStringLiteral("placeholder_dialog"));
    dialog->setWindowTitle(title);
    dialog->setMinimumSize(420, 180);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(22, 20, 22, 20);
    layout->setSpacing(8);
    layout->addWidget(ui::label(dialog, title, {{QStringLiteral("font"), ui::ui_font(14, true)}}));
    layout->addWidget(ui::label(
        dialog, text,
        {{QStringLiteral("fg"), ui::color("muted")}, {QStringLiteral("wraplength"), 380}}));
    layout->addStretch(1);
    layout->addWidget(ui::button(dialog, QStringLiteral("Close"), [dialog] { dialog->close(); }), 0,
                      Qt::AlignRight);
    dialog->show();
}

void QuellorApp::show_account_dialog(bool) {
    show_placeholder_dialog(QStringLiteral("Sign In"),
                            QStringLiteral("Signing in to your account opens here."));
}

}  // namespace quellor::app
