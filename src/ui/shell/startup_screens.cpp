#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "app/quellor_app.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::app {

namespace {

// The padded column of a set-up screen, opened by the branding block.
QVBoxLayout* setup_column(QWidget* frame) {
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(44, 42, 44, 42);
    layout->setSpacing(0);
    ui::add_branding(frame);
    return layout;
}

QLabel* screen_title(QWidget* frame, const QString& text, const char* name) {
    QLabel* title = ui::label(frame, text, {{QStringLiteral("font"), ui::ui_font(19, true)}});
    title->setObjectName(QLatin1String(name));
    return title;
}

}  // namespace

void QuellorApp::show_starting_screen() {
    QWidget* frame = clear_screen();
    QVBoxLayout* layout = setup_column(frame);
    layout->addWidget(screen_title(frame, QStringLiteral("Starting Quellor"), "startup_title"));
    layout->addSpacing(10);
    QLabel* status = ui::label(frame, QStringLiteral("Checking your local AI..."),
                               {{QStringLiteral("fg"), ui::color("muted")}});
    status->setObjectName(QStringLiteral("startup_status"));
    layout->addWidget(status);
    layout->addSpacing(26);

    auto* box = new QFrame(frame);
    box->setObjectName(QStringLiteral("startup_box"));
    box->setStyleSheet(
        QStringLiteral("QFrame#startup_box { background: %1; border: 1px solid %2; }")
            .arg(ui::color("panel").name(), ui::color("border").name()));
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(14, 11, 14, 11);
    box_layout->setSpacing(3);
    box_layout->addWidget(ui::label(box, QStringLiteral("\u25CF  Local-first"),
                                    {{QStringLiteral("fg"), ui::color("success")},
                                     {QStringLiteral("font"), ui::ui_font(9, true)}}));
    box_layout->addWidget(ui::label(
        box, QStringLiteral("Quellor checks your local AI engine before opening your workspace."),
        {{QStringLiteral("fg"), ui::color("muted")}, {QStringLiteral("font"), ui::ui_font(9)}}));
    layout->addWidget(box);
    layout->addStretch(1);
}

void QuellorApp::show_engine_error(const QString& message) {
    QWidget* frame = clear_screen();
    QVBoxLayout* layout = setup_column(frame);
    layout->addWidget(
        screen_title(frame, QStringLiteral("Local AI engine problem"), "engine_error_title"));
    layout->addSpacing(10);
    QLabel* text = ui::label(frame, message,
                             {{QStringLiteral("fg"), ui::color("muted")},
                              {QStringLiteral("wraplength"), 720},
                              {QStringLiteral("anchor"), QStringLiteral("w")}});
    text->setObjectName(QStringLiteral("engine_error_message"));
    layout->addWidget(text);
    layout->addSpacing(20);
    ui::RoundedButton* retry =
        ui::button(frame, QStringLiteral("Try Again"), [this] { retry_startup(); });
    retry->setObjectName(QStringLiteral("engine_error_retry"));
    layout->addWidget(retry, 0, Qt::AlignLeft);
    layout->addStretch(1);
}

}  // namespace quellor::app
