/*
 * Edits the user's settings in one form and supplies the number field used there for the context
 * length. The form takes its starting values from the shared settings object, and nothing flows
 * back until save() passes on the raw field contents. The open transcript is then redrawn if
 * needed and the settings are written to disk, so a failed write leaves the new values in effect
 * and the dialog open. The number field holds text and turns it into a number only when it has to
 * step.
 */
#include "ui/tools/settings_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/settings_edit.h"
#include "engine/engine_control.h"
#include "ui/chat/chat_page.h"
#include "ui/shell/window_frame.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

// Steps add a fixed amount and do not snap to multiples, so 5000 goes up to 6024. The two limits
// bind stepping only; typed text is not held to them in this field.
constexpr int kContextStep = 1024;
constexpr int kContextMin = 1024;
constexpr int kContextMax = 131072;

// A missing key and a value of another type both give an empty field. The type is tested first
// because get<std::string>() throws on a value that is not a string.
QString setting_text(const config::AppSettings& settings, const char* key) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                   : QString();
}

QString context_length_text(const config::AppSettings& settings) {
    const auto it = settings.find("context_length");
    // Only a whole JSON number is shown as stored. A value such as 4096.5, or "4096" kept as a
    // string, gives the default instead of being converted.
    if (it != settings.end() && it->is_number_integer()) {
        return QString::number(it->get<long long>());
    }
    return QString::number(config::DEFAULT_CONTEXT_LENGTH);
}

}  // namespace

ContextLengthField::ContextLengthField(QWidget* parent) : QAbstractSpinBox(parent) {
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Holding an arrow makes the steps come faster, which helps on a range where going from 1024
    // to 131072 takes 127 steps.
    setAccelerated(true);
    // A styled spin box draws no arrows of its own: each button gets the theme's arrow image.
    setStyleSheet(
        form_input_style("QAbstractSpinBox") +
        QStringLiteral("QAbstractSpinBox::up-button, QAbstractSpinBox::down-button "
                       "{ background: %1; border: none; width: 16px;"
                       " subcontrol-origin: border; }"
                       "QAbstractSpinBox::up-button { subcontrol-position: top right; }"
                       "QAbstractSpinBox::down-button"
                       " { subcontrol-position: bottom right; }"
                       "QAbstractSpinBox::up-button:hover,"
                       " QAbstractSpinBox::down-button:hover { background: %2; }"
                       "QAbstractSpinBox::up-arrow { image: url(:/quellor/ui/dark_up.png);"
                       " width: 8px; height: 8px; }"
                       "QAbstractSpinBox::down-arrow"
                       " { image: url(:/quellor/ui/dark_down.png); width: 8px;"
                       " height: 8px; }")
            .arg(color("button").name(), color("button_hover").name()));
}

// `steps` is negative for down and can be more than one, as with the page keys. The typed text is
// parsed at each call, so a step starts from what the user sees.
void ContextLengthField::stepBy(int steps) {
    const long long current = config::context_length_from_text(text().toStdString());
    // From 130560 one step up gives 131584, which is clamped to 131072; from 1024 one step down
    // gives 0, which is clamped back to 1024. The sum is done in long long so that a large step
    // count cannot overflow an int.
    const long long next = std::clamp<long long>(
        current + static_cast<long long>(steps) * kContextStep, kContextMin, kContextMax);
    lineEdit()->setText(QString::number(next));
}

// The base class offers no setter for its text, so this goes to the inner line edit. No clamping
// happens here.
void ContextLengthField::setText(const QString& text) {
    lineEdit()->setText(text);
}

QSize ContextLengthField::sizeHint() const {
    // Ten characters of text plus the arrows.
    const QSize base = QAbstractSpinBox::sizeHint();
    // The 16 matches the button width in the style sheet above and has to change with it. With a
    // digit 7 pixels wide the result is 70 + 16 + 12 = 98.
    const int width = fontMetrics().horizontalAdvance(QLatin1Char('0')) * 10 + 16 + 12;
    return {width, base.height()};
}

// The base class decides this from a value and a range, which this field does not use. Both arrows
// therefore stay enabled at the limits, where stepBy simply returns the same number.
QAbstractSpinBox::StepEnabled ContextLengthField::stepEnabled() const {
    return StepUpEnabled | StepDownEnabled;
}

void SettingsDialog::open_settings(WindowFrame& frame, config::AppSettings& settings,
                                   ChatPage& chat_page) {
    // Two open forms would each hold their own field contents, and the later save would overwrite
    // the earlier one, so an open window is brought forward instead.
    if (auto* open = find_open_window(frame.window(), QStringLiteral("settings_dialog"))) {
        open->raise();
        open->activateWindow();
        return;
    }
    QDialog* window = new_tool_window(frame, QStringLiteral("settings_dialog"),
                                      QStringLiteral("Quellor Settings"), {700, 640}, {650, 600});
    // The content becomes a child of the window and is deleted with it.
    new SettingsDialog(frame, settings, chat_page, window);
    window->show();
}

SettingsDialog::SettingsDialog(WindowFrame& frame, config::AppSettings& settings,
                               ChatPage& chat_page, QDialog* window)
    : QWidget(window), frame_(frame), settings_(settings), chat_page_(chat_page), window_(window) {
    setObjectName(QStringLiteral("settings_content"));
    fill_window(window, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(0);
    column->addWidget(
        label(this, QStringLiteral("Settings"), {{QStringLiteral("font"), ui_font(19, true)}}));
    column->addSpacing(16);

    creator_handle_ = form_line_edit(this, QStringLiteral("settings_creator_handle"),
                                     setting_text(settings_, "creator_handle"), 6);
    user_name_ = form_line_edit(this, QStringLiteral("settings_user_name"),
                                setting_text(settings_, "user_name"), 6);
    system_prompt_ = form_text_area(this, QStringLiteral("settings_system_prompt"),
                                    setting_text(settings_, "system_prompt"), 9);

    const std::pair<const char*, QWidget*> fields[] = {
        {"Creator handle for Discover", creator_handle_},
        {"What should characters call you?", user_name_},
        {"System prompt", system_prompt_},
    };
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        column->addWidget(
            field_caption(this, QString::fromUtf8(fields[i].first), fields[i].second));
        column->addSpacing(6);
        column->addWidget(fields[i].second);
        // The gap is 14 between fields and 16 after the last: at i = 2 the test 3 < 3 fails.
        column->addSpacing(i + 1 < std::size(fields) ? 14 : 16);
    }

    auto* context_row = new QHBoxLayout();
    context_row->setSpacing(12);
    context_length_ = new ContextLengthField(this);
    context_length_->setObjectName(QStringLiteral("settings_context_length"));
    context_length_->setFont(ui_font(10));
    // A stored integer outside the stepping range is shown unchanged, so opening the dialog does
    // not alter it.
    context_length_->setText(context_length_text(settings_));
    context_row->addWidget(field_caption(this, QStringLiteral("Context length"), context_length_));
    context_row->addWidget(context_length_);
    context_row->addStretch(1);
    column->addLayout(context_row);
    column->addSpacing(12);
    reply_figures_ =
        new QCheckBox(QStringLiteral("Show speed and context figures under each reply"), this);
    reply_figures_->setObjectName(QStringLiteral("settings_reply_figures"));
    reply_figures_->setFont(ui_font(10));
    reply_figures_->setChecked(config::reply_figures_shown(settings_));
    column->addWidget(reply_figures_);
    column->addSpacing(16);

    column->addWidget(label(this, QStringLiteral("Model storage"),
                            {{QStringLiteral("font"), ui_font(10, true)}}));
    column->addSpacing(5);
    const std::filesystem::path model_folder = engine::default_model_directory();
    QLabel* folder =
        label(this, qs_path(model_folder),
              {{QStringLiteral("fg"), color("muted")},
               {QStringLiteral("wraplength"), 600},
               {QStringLiteral("objectName"), QStringLiteral("settings_model_folder")}});
    folder->setAccessibleName(QStringLiteral("Model storage"));
    show_path_text(folder, folder->text());
    column->addWidget(folder);
    column->addSpacing(8);
    // The handler captures the path by value because `model_folder` is a local of this constructor
    // and is gone by the time of a click.
    RoundedButton* open_folder =
        button(this, QStringLiteral("Open Model Folder"),
               [this, model_folder] { open_model_folder(frame_.window(), model_folder); }, false,
               {{QStringLiteral("bg"), color("panel2")},
                {QStringLiteral("pady"), 5},
                {QStringLiteral("takefocus"), true}});
    open_folder->setObjectName(QStringLiteral("settings_open_model_folder"));
    column->addWidget(open_folder, 0, Qt::AlignLeft);
    column->addSpacing(14);

    // The version is passed with its length, so the conversion does not depend on a terminating
    // zero.
    column->addWidget(
        label(this,
              QStringLiteral("Quellor %1  \u00b7  Local-first desktop app")
                  .arg(QString::fromUtf8(config::APP_VERSION.data(),
                                         static_cast<int>(config::APP_VERSION.size()))),
              {{QStringLiteral("fg"), color("muted2")},
               {QStringLiteral("font"), ui_font(8)},
               {QStringLiteral("objectName"), QStringLiteral("settings_version")}}));
    // The stretch takes up spare height, which keeps the button row at the bottom when the window
    // grows.
    column->addStretch(1);
    column->addSpacing(18);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch(1);
    // Closing is enough to discard the edits, since until save() they exist only in the widgets.
    RoundedButton* cancel = button(
        this, QStringLiteral("Cancel"),
        [this] {
            if (window_) {
                window_->close();
            }
        },
        false, {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    cancel->setObjectName(QStringLiteral("settings_cancel"));
    RoundedButton* save_button = button(this, QStringLiteral("Save"), [this] { save(); }, false,
                                        {{QStringLiteral("takefocus"), true}});
    save_button->setObjectName(QStringLiteral("settings_save"));
    buttons->addWidget(cancel);
    buttons->addWidget(save_button);
    column->addLayout(buttons);
    creator_handle_->setFocus();
}

void SettingsDialog::save() {
    // This has to be read before the edit is applied, because afterwards the settings already hold
    // the new value and no change could be seen.
    const bool figures_before = config::reply_figures_shown(settings_);
    // The values are matched by position. Four of the five are strings, so swapping two of them
    // would still compile and store them under the wrong settings.
    config::apply_settings_edit(
        settings_, {creator_handle_->text().toStdString(), user_name_->text().toStdString(),
                    system_prompt_->toPlainText().toStdString(),
                    context_length_->text().toStdString(), reply_figures_->isChecked()});
    // The redraw comes before the write, so the transcript matches the values in memory even when
    // the write fails. Without a change of this option the transcript is not rebuilt.
    if (figures_before != reply_figures_->isChecked() && !chat_page_.generating()) {
        // The open transcript follows at once; a streaming reply re-renders when it ends.
        chat_page_._render_message_history();
    }
    try {
        config::save_config(settings_);
    } catch (const config::FileError& error) {
        // The new values already hold for this run; the dialog stays open.
        dialogs::show_error(frame_.window(), QStringLiteral("Could not save settings"),
                            QString::fromUtf8(error.what()));
        return;
    }
    if (window_) {
        window_->close();
    }
}

}  // namespace quellor::ui
