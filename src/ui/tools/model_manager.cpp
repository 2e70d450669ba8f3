/*
 * Shows which models the engine has installed and lets the user switch to one or start a download.
 * The installed set comes from a worker before the window is built, so each card shows the state
 * at that moment. A request to use a model therefore asks the engine again, then updates the
 * shared model choice, the settings and the open chat in memory before anything is written to
 * disk. A request to install changes the model choice, closes the window and hands over to the
 * navigator.
 */
#include "ui/tools/model_manager.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "config/atomic_file.h"
#include "config/model_choices.h"
#include "engine/engine_control.h"
#include "ui/widgets/background_task.h"
#include "ui/chat/chat_page.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

// "Installed" or "Not installed · {size} GB", then " · Current" for the selected model.
QString model_state_text(bool installed, double size_gb, bool current) {
    // The size is rounded to one decimal: a model of 4.66 that is not installed reads "Not
    // installed · 4.7 GB".
    QString text = installed ? QStringLiteral("Installed")
                             : QStringLiteral("Not installed \u00b7 %1 GB").arg(size_gb, 0, 'f', 1);
    // Being selected does not depend on being installed, so "Not installed · 4.7 GB · Current" is
    // a possible text.
    if (current) {
        text += QStringLiteral(" \u00b7 Current");
    }
    return text;
}

}  // namespace

// The callback copies `context`, but its members are references: the copy outlives this call,
// while the objects behind it must still exist when the answer arrives.
void ModelManager::open_model_manager(const ModelManagerContext& context) {
    // The frame goes with the main window, so an answer that comes after it is dropped.
    run_in_background<std::set<std::string>>(
        &context.frame, [] { return engine::installed_models(); },
        [context](std::set<std::string> installed) {
            // A second click while the first answer was on its way shows the open window.
            if (auto* open =
                    find_open_window(context.frame.window(), QStringLiteral("model_manager"))) {
                open->raise();
                open->activateWindow();
                return;
            }
            QDialog* window =
                new_tool_window(context.frame, QStringLiteral("model_manager"),
                                QStringLiteral("Quellor Models"), {650, 480}, {600, 420});
            // The window is the Qt parent of the content and deletes it, so no pointer is kept
            // here.
            new ModelManager(context, window, installed);
            window->show();
        });
}

ModelManager::ModelManager(const ModelManagerContext& context, QDialog* window,
                           const std::set<std::string>& installed)
    : QWidget(window), context_(context), window_(window) {
    setObjectName(QStringLiteral("model_manager_content"));
    fill_window(window, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(0);
    column->addWidget(label(this, QStringLiteral("Models"),
                            {{QStringLiteral("font"), ui_font(19, true)},
                             {QStringLiteral("objectName"), QStringLiteral("models_title")}}));
    column->addSpacing(4);
    column->addWidget(label(this, QStringLiteral("Installed models stay on this computer."),
                            {{QStringLiteral("fg"), color("muted")}}));
    column->addSpacing(16);

    // An empty selection compares unequal to every id, so in that case no card is marked as
    // current.
    const std::optional<std::string> selected = context_.models.selected_model_id;
    bool first = true;
    for (const auto& [id, choice] : config::MODEL_CHOICES()) {
        const bool is_installed = engine::resolve_installed_model(choice, installed).has_value();
        const QString key = qstr(id);
        const QString title =
            qstr(choice.label) + QStringLiteral(" \u2014 ") + qstr(choice.short_name);
        const QString state = model_state_text(is_installed, choice.size_gb, selected == id);

        auto* card = new QFrame(this);
        card->setObjectName(QStringLiteral("model_card_") + key);
        // The rule names this one frame because QLabel is itself a QFrame: a plain QFrame rule
        // would also draw the border around the labels inside the card.
        card->setStyleSheet(
            QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
                .arg(card->objectName(), color("panel").name(), color("border").name()));
        card->setAccessibleName(title);
        card->setAccessibleDescription(state);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(
            label(card, title,
                  {{QStringLiteral("font"), ui_font(11, true)},
                   {QStringLiteral("objectName"), QStringLiteral("model_title_") + key}}));
        texts->addWidget(
            label(card, state,
                  {{QStringLiteral("fg"), color("muted")},
                   {QStringLiteral("font"), ui_font(9)},
                   {QStringLiteral("objectName"), QStringLiteral("model_state_") + key}}));
        row->addLayout(texts, 1);

        const QString action = is_installed ? QStringLiteral("Use") : QStringLiteral("Install");
        // The handler keeps its own copy of the id and of the installed state as drawn. If the
        // model has left the engine since, the click still takes the "Use" path, and finish_switch
        // deals with the missing tag.
        RoundedButton* button =
            ui::button(card, action,
                       [this, id = id, is_installed] {
                           if (is_installed) {
                               use_model_from_manager(id);
                           } else {
                               install_model_from_manager(id);
                           }
                       },
                       false, {{QStringLiteral("pady"), 5}, {QStringLiteral("takefocus"), true}});
        button->setObjectName(QStringLiteral("model_action_") + key);
        button->setAccessibleName(action + QLatin1Char(' ') + qstr(choice.short_name));
        row->addWidget(button, 0, Qt::AlignVCenter);
        buttons_[id] = button;
        // Only the first card's button takes the focus, so keyboard use starts at the top of the
        // list.
        if (first) {
            button->setFocus();
            first = false;
        }
        column->addWidget(card);
        column->addSpacing(5);
    }
    column->addStretch(1);
}

void ModelManager::use_model_from_manager(const std::string& model_id) {
    // finish_switch dereferences the same lookup without a test, so an unknown id has to be turned
    // away here.
    if (config::find_model_choice(model_id) == nullptr) {
        return;
    }
    // The exact installed tag is looked up afresh; the cards stay still until it is known.
    set_buttons_enabled(false);
    // Tying the task to this widget drops the answer if the window goes first, so finish_switch is
    // not called on a deleted object.
    run_in_background<std::set<std::string>>(
        this, [] { return engine::installed_models(); },
        [this, model_id](std::set<std::string> installed) { finish_switch(model_id, installed); });
}

void ModelManager::finish_switch(const std::string& model_id,
                                 const std::set<std::string>& installed) {
    // Runs with the buttons disabled. They are enabled again only when the settings cannot be
    // written; on the other paths the window closes.
    const config::ModelChoice* choice = config::find_model_choice(model_id);
    context_.models.selected_model_id = model_id;
    // If the fresh answer no longer contains the model, the catalogue's own name for it becomes
    // the active model instead of an installed tag.
    context_.models.active_model =
        engine::resolve_installed_model(*choice, installed).value_or(choice->model);
    context_.settings["selected_model_id"] = model_id;
    // The open chat answers with the new model from its next turn on.
    context_.chat_page.state().selected_model_id = context_.models.selected_model_id;
    context_.chat_page.state().active_model = context_.models.active_model;
    // An empty id means that no stored conversation is open, and the store is then left alone
    // below.
    const std::optional<std::string> conversation_id =
        context_.chat_page.state().current_conversation_id;
    // The settings are written before the conversation is touched: a failed write returns early,
    // and the stored conversation keeps its former model.
    try {
        config::save_config(context_.settings);
    } catch (const config::FileError& error) {
        // The switch holds for this run; the window stays open so the user can try again.
        set_buttons_enabled(true);
        dialogs::show_error(context_.frame.window(), QStringLiteral("Could not save settings"),
                            QString::fromUtf8(error.what()));
        return;
    }
    // A failure here does not undo the switch, which is already saved. The user is told, and the
    // window closes as after a full success.
    if (conversation_id) {
        try {
            context_.stores.conversations->set_model(*conversation_id, model_id);
        } catch (const std::exception&) {
            dialogs::show_error(context_.frame.window(),
                                QStringLiteral("Could not update the chat"),
                                QStringLiteral("The new model is in use, but the open chat could "
                                               "not remember it."));
        }
    }
    close_window();
}

void ModelManager::install_model_from_manager(const std::string& model_id) {
    const config::ModelChoice* choice = config::find_model_choice(model_id);
    if (choice == nullptr) {
        return;
    }
    // Both references are taken before the close so that the steps after it do not go through a
    // member of this object.
    ModelChoice& models = context_.models;
    Navigator& navigator = context_.navigator;
    close_window();  // `this` goes with the window once the loop is idle
    // The choice must be in place before the download screen is shown. Unlike finish_switch, this
    // changes neither the settings nor the state of the open chat.
    models.selected_model_id = model_id;
    models.active_model = choice->model;
    navigator.show_model_download();
}

void ModelManager::set_buttons_enabled(bool enabled) {
    for (auto& [id, button] : buttons_) {
        // The map holds guarded pointers, which turn null when Qt deletes a button, so a stale
        // entry is skipped.
        if (button) {
            button->configure(QStringLiteral("state"),
                              enabled ? QStringLiteral("normal") : QStringLiteral("disabled"));
        }
    }
}

void ModelManager::close_window() {
    // The guarded pointer is null once the window has been deleted, which makes a late call do
    // nothing.
    if (window_) {
        window_->close();
    }
}

}  // namespace quellor::ui
