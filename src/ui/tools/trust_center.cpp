#include "ui/tools/trust_center.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "config/constants.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/background_task.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {}  // namespace

void TrustCenter::open_trust_center(WindowFrame& frame) {
    // The frame goes with the main window, so an answer that comes after it is dropped.
    WindowFrame* owner = &frame;
    run_in_background<engine::NetworkState>(
        owner, [] { return engine::network_state(); },
        [owner](engine::NetworkState state) {
            if (auto* open = find_open_window(owner->window(), QStringLiteral("trust_center"))) {
                open->close();
            }
            QDialog* window =
                new_tool_window(*owner, QStringLiteral("trust_center"),
                                QStringLiteral("Quellor Trust Center"), {720, 610}, {680, 560});
            new TrustCenter(owner->window(), window, state);
            window->show();
        });
}

TrustCenter::TrustCenter(QWidget* main_window, QDialog* window, const engine::NetworkState& state)
    : QWidget(window), main_window_(main_window), window_(window) {
    setObjectName(QStringLiteral("trust_center_content"));
    fill_window(window, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 26, 28, 24);
    column->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->addWidget(brand_lockup(this, true), 0, Qt::AlignLeft | Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(
        label(this,
              QStringLiteral("Version %1")
                  .arg(QString::fromUtf8(config::APP_VERSION.data(),
                                         static_cast<int>(config::APP_VERSION.size()))),
              {{QStringLiteral("fg"), color("muted2")},
               {QStringLiteral("font"), ui_font(9)},
               {QStringLiteral("objectName"), QStringLiteral("trust_center_version")}}),
        0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(header);
    column->addSpacing(16);

    column->addWidget(
        label(this, QStringLiteral("Trust Center"), {{QStringLiteral("font"), ui_font(22, true)}}));
    column->addSpacing(5);
    column->addWidget(label(this,
                            QStringLiteral("Quellor is designed so the core chat experience runs "
                                           "on your computer instead of a hosted AI provider."),
                            {{QStringLiteral("fg"), color("muted")},
                             {QStringLiteral("wraplength"), 650},
                             {QStringLiteral("anchor"), QStringLiteral("w")}}));
    column->addSpacing(18);

    QFrame* box = info_box(this, QStringLiteral("trust_center_box"), {18, 16, 18, 16}, 4);
    add_info_row(
        box, QStringLiteral("Local AI engine"),
        state.engine_running ? QStringLiteral("Connected") : QStringLiteral("Not connected"), 430,
        state.engine_running ? "success" : "warning", QStringLiteral("trust_center_engine"));
    const struct {
        const char* caption;
        QString value;
        const char* name;
    } places[] = {
        {"Inference API", QString::fromStdString(state.local_api), "trust_center_api"},
        {"Quellor data", qs_path(state.app_data), "trust_center_app_data"},
        {"Model storage", qs_path(state.model_data), "trust_center_model_data"},
    };
    for (const auto& place : places) {
        QLabel* shown = add_info_row(box, QString::fromUtf8(place.caption), place.value, 430,
                                     "muted", QString::fromUtf8(place.name));
        show_path_text(shown, place.value);
    }
    column->addWidget(box);

    const auto heading = [this, column](const QString& text, int above) {
        column->addSpacing(above);
        column->addWidget(label(this, text, {{QStringLiteral("font"), ui_font(12, true)}}));
        column->addSpacing(7);
    };
    heading(QStringLiteral("What stays local"), 20);
    const QString local_lines[] = {
        QStringLiteral("Conversation history is stored in Quellor's local SQLite database."),
        QStringLiteral(
            "Characters and their scenarios are stored in your local Quellor data folder."),
        QStringLiteral("Model inference goes to Ollama on localhost, not to a hosted AI API."),
    };
    for (std::size_t i = 0; i < std::size(local_lines); ++i) {
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        QLabel* tick = label(this, QStringLiteral("\u2713"),
                             {{QStringLiteral("fg"), color("success")},
                              {QStringLiteral("font"), ui_font(10, true)}});
        tick->setProperty("decorative", true);
        row->addWidget(tick, 0, Qt::AlignTop);
        row->addWidget(label(this, local_lines[i],
                             {{QStringLiteral("wraplength"), 610},
                              {QStringLiteral("anchor"), QStringLiteral("w")}}),
                       0, Qt::AlignTop);
        // The room the line does not take stays at the right, not between mark and text.
        row->addStretch(1);
        column->addLayout(row);
        if (i + 1 < std::size(local_lines)) {
            column->addSpacing(2);
        }
    }
    heading(QStringLiteral("When Quellor uses the internet"), 18);
    column->addWidget(label(this, QString::fromStdString(state.network_note),
                            {{QStringLiteral("fg"), color("muted")},
                             {QStringLiteral("wraplength"), 650},
                             {QStringLiteral("anchor"), QStringLiteral("w")},
                             {QStringLiteral("objectName"), QStringLiteral("trust_center_note")}}));
    column->addStretch(1);
    column->addSpacing(22);

    auto* buttons = new QHBoxLayout();
    const std::filesystem::path app_data = state.app_data;
    RoundedButton* open_data =
        button(this, QStringLiteral("Open Quellor Data"),
               [this, app_data] { open_model_folder(main_window_, app_data); }, false,
               {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    open_data->setObjectName(QStringLiteral("trust_center_open_data"));
    RoundedButton* close = button(this, QStringLiteral("Close"),
                                  [this] {
                                      if (window_) {
                                          window_->close();
                                      }
                                  },
                                  true, {{QStringLiteral("takefocus"), true}});
    close->setObjectName(QStringLiteral("trust_center_close"));
    buttons->addWidget(open_data);
    buttons->addStretch(1);
    buttons->addWidget(close);
    column->addLayout(buttons);
    close->setFocus();
}

}  // namespace quellor::ui
