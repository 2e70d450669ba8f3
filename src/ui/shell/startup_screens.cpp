/*
 * Fills an empty widget with one of two set-up screens, a waiting screen or an engine error with a
 * retry button. Both start from setup_column(), which installs the layout and the branding, and
 * then add their own rows from top to bottom. The widgets are children of the frame, so they go
 * when it does.
 */
#include "ui/shell/startup_screens.h"

#include <utility>

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

// The padded column of a set-up screen, opened by the branding block.
QVBoxLayout* setup_column(QWidget* frame) {
    // The frame must not have a layout yet, since Qt does not replace an existing one.
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(44, 42, 44, 42);
    // No automatic spacing: the gaps between rows come from the addSpacing() calls of each screen.
    layout->setSpacing(0);
    add_branding(frame);
    return layout;
}

QLabel* screen_title(QWidget* frame, const QString& text, const char* name) {
    QLabel* title = label(frame, text, {{QStringLiteral("font"), ui_font(19, true)}});
    title->setObjectName(QLatin1String(name));
    return title;
}

}  // namespace

void build_starting_screen(QWidget* frame) {
    QVBoxLayout* layout = setup_column(frame);
    layout->addWidget(screen_title(frame, QStringLiteral("Starting Quellor"), "startup_title"));
    layout->addSpacing(10);
    QLabel* status = label(frame, QStringLiteral("Checking your local AI..."),
                           {{QStringLiteral("fg"), color("muted")}});
    status->setObjectName(QStringLiteral("startup_status"));
    layout->addWidget(status);
    layout->addSpacing(26);

    auto* box = new QFrame(frame);
    box->setObjectName(QStringLiteral("startup_box"));
    // The selector names this one frame. QLabel derives from QFrame, so a plain QFrame rule would
    // draw the border round the labels inside as well.
    box->setStyleSheet(
        QStringLiteral("QFrame#startup_box { background: %1; border: 1px solid %2; }")
            .arg(color("panel").name(), color("border").name()));
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(14, 11, 14, 11);
    box_layout->setSpacing(3);
    box_layout->addWidget(label(
        box, QStringLiteral("\u25CF  Local-first"),
        {{QStringLiteral("fg"), color("success")}, {QStringLiteral("font"), ui_font(9, true)}}));
    box_layout->addWidget(label(
        box, QStringLiteral("Quellor checks your local AI engine before opening your workspace."),
        {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("font"), ui_font(9)}}));
    layout->addWidget(box);
    // The stretch takes the spare height, which keeps the content at the top.
    layout->addStretch(1);
}

void build_engine_error_screen(QWidget* frame, const QString& message,
                               std::function<void()> retry) {
    QVBoxLayout* layout = setup_column(frame);
    layout->addWidget(
        screen_title(frame, QStringLiteral("Local AI engine problem"), "engine_error_title"));
    layout->addSpacing(10);
    QLabel* text = label(frame, message,
                         {{QStringLiteral("fg"), color("muted")},
                          {QStringLiteral("wraplength"), 720},
                          {QStringLiteral("anchor"), QStringLiteral("w")}});
    text->setObjectName(QStringLiteral("engine_error_message"));
    layout->addWidget(text);
    layout->addSpacing(20);
    RoundedButton* retry_button = button(frame, QStringLiteral("Try Again"), std::move(retry));
    retry_button->setObjectName(QStringLiteral("engine_error_retry"));
    // The alignment keeps the button at its own width instead of stretching it across the column.
    layout->addWidget(retry_button, 0, Qt::AlignLeft);
    layout->addStretch(1);
}

}  // namespace quellor::ui
