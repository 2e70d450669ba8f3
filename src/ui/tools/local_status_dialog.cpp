/*
 * Shows whether the local Ollama service is running, which model is active and the address of the
 * inference API. open_local_status hands the engine query to run_in_background and builds the
 * window only when the answer arrives, closing one that is still open. The constructor turns that
 * answer and the model choice into a headline, three rows and two buttons. The content widget
 * belongs to its dialog and goes away with it.
 */
#include "ui/tools/local_status_dialog.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "config/model_choices.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/background_task.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

// `navigator` and `models` are captured by reference, so both must outlive the pending query, and
// the navigator also the window, whose Trust Center button uses it. `models` is read when the
// answer arrives, not at the click. Nothing shows until then, and the second callback creates
// widgets, so it has to run on the UI thread.
void LocalStatusDialog::open_local_status(WindowFrame& frame, Navigator& navigator,
                                          const ModelChoice& models) {
    // The frame goes with the main window, so an answer that comes after it is dropped.
    WindowFrame* owner = &frame;
    run_in_background<engine::NetworkState>(
        owner, [] { return engine::network_state(); },
        [owner, &navigator, &models](engine::NetworkState state) {
            // A dialog from an earlier click is replaced, so the fresh answer is what shows.
            if (auto* open =
                    find_open_window(owner->window(), QStringLiteral("local_status_dialog"))) {
                open->close();
            }
            QDialog* window =
                new_tool_window(*owner, QStringLiteral("local_status_dialog"),
                                QStringLiteral("Local AI Status"), {540, 330}, {500, 300});
            // The pointer is not kept because the content takes `window` as its Qt parent, which
            // owns and deletes it.
            new LocalStatusDialog(navigator, models, window, state);
            window->show();
        });
}

// `state` and `models` are read only while building, so the window is a snapshot; a later change
// shows once it is opened again.
LocalStatusDialog::LocalStatusDialog(Navigator& navigator, const ModelChoice& models,
                                     QDialog* window, const engine::NetworkState& state)
    : QWidget(window), navigator_(navigator), window_(window) {
    setObjectName(QStringLiteral("local_status_content"));
    fill_window(window, this);

    // An unset model and an empty name both count as no active model.
    const bool model_active = models.active_model && !models.active_model->empty();
    // The failure case is the default, so a stopped engine reads "unavailable" even with a model
    // chosen. A running engine with an empty model name gives the "warning" headline, and only
    // both together give "success".
    QString headline = QStringLiteral("Local AI unavailable");
    const char* tone = "danger";
    if (state.engine_running && model_active) {
        headline = QStringLiteral("Local AI ready");
        tone = "success";
    } else if (state.engine_running) {
        headline = QStringLiteral("Ollama connected; model not ready");
        tone = "warning";
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(0);
    QLabel* title =
        label(this, headline,
              {{QStringLiteral("fg"), color(tone)},
               {QStringLiteral("font"), ui_font(18, true)},
               {QStringLiteral("objectName"), QStringLiteral("local_status_headline")}});
    make_selectable(title);
    column->addWidget(title);
    column->addSpacing(6);
    column->addWidget(label(
        this, QStringLiteral("This status is checked against the Ollama service on this computer."),
        {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 470}}));
    column->addSpacing(16);

    QFrame* box = info_box(this, QStringLiteral("local_status_box"), {16, 14, 16, 14}, 4);
    add_info_row(
        box, QStringLiteral("Ollama"),
        state.engine_running ? QStringLiteral("Connected") : QStringLiteral("Not connected"), 330,
        "text", QStringLiteral("local_status_ollama"));
    add_info_row(box, QStringLiteral("Active model"),
                 QString::fromStdString(
                     config::model_display_name(models.active_model, models.selected_model_id)),
                 330, "text", QStringLiteral("local_status_model"));
    const QString api = QString::fromStdString(state.local_api);
    show_path_text(add_info_row(box, QStringLiteral("Inference API"), api, 330, "text",
                                QStringLiteral("local_status_api")),
                   api);
    column->addWidget(box);
    // The stretch keeps the buttons at the bottom as the window grows; the fixed 18 pixels remain
    // as the smallest gap when it shrinks.
    column->addStretch(1);
    column->addSpacing(18);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    RoundedButton* trust = button(
        this, QStringLiteral("Trust Center"),
        [this] {
            // The navigator is taken into a local before closing, because the window is deleted on
            // closing and this widget with it. After close() no member may be used, while the
            // local reference still points at the navigator, which the dialog does not own.
            Navigator& routes = navigator_;
            if (window_) {
                window_->close();
            }
            routes.open_trust_center();
        },
        false, {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    trust->setObjectName(QStringLiteral("local_status_trust_center"));
    RoundedButton* close = button(this, QStringLiteral("Close"),
                                  [this] {
                                      if (window_) {
                                          window_->close();
                                      }
                                  },
                                  true, {{QStringLiteral("takefocus"), true}});
    close->setObjectName(QStringLiteral("local_status_close"));
    buttons->addWidget(trust);
    buttons->addStretch(1);
    buttons->addWidget(close);
    column->addLayout(buttons);
    // Keyboard use starts on Close instead of the first widget in tab order. The window is not
    // shown yet, so Qt applies the focus once it becomes active.
    close->setFocus();
}

}  // namespace quellor::ui
