/*
 * Draws the Personas page and carries out what its cards and the editor ask for. The list is read
 * from the store again on each draw, so an action first changes the store or the settings and then
 * redraws, and no card is patched in place. The default persona is kept as an id in the settings,
 * apart from the persona records, which is why deleting and restoring must look after both. Failed
 * reads are treated as a missing or empty result, while failed duplicate and delete calls are
 * shown to the user.
 */
#include "ui/library/personas_page.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/shell/window_frame.h"
#include "chat/persona_card.h"
#include "config/settings.h"
#include "config/user_error.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/library/persona_card_widget.h"
#include "ui/library/persona_editor.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/undo_bar.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

// `settings` is a reference, not a copy: the default is written into it in place, and each editor
// is given the same object, so an open editor sees the change.
PersonasPage::PersonasPage(QObject* parent, WindowFrame& frame,
                           std::shared_ptr<store::PersonaStore> personas,
                           config::AppSettings& settings)
    : QObject(parent), frame_(frame), personas_(std::move(personas)), settings_(settings) {}

// Builds the frame of the page once per visit: the header and an empty list host. The cards are
// left to render_list(), so that later changes can replace them without touching the header.
void PersonasPage::show_personas_page() {
    QWidget* host = frame_.prepare_app_page(QStringLiteral("Personas"));
    QWidget* inner = make_scrollable_page(host);
    inner->setObjectName(QStringLiteral("personas_page"));
    auto* column = static_cast<QVBoxLayout*>(inner->layout());

    auto* header = new QWidget(inner);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(28, 26, 28, 16);
    auto* titles = new QWidget(header);
    auto* title_column = new QVBoxLayout(titles);
    title_column->setContentsMargins(0, 0, 0, 0);
    title_column->setSpacing(4);
    QLabel* title =
        label(titles, QStringLiteral("Personas"), {{QStringLiteral("font"), ui_font(22, true)}});
    title->setObjectName(QStringLiteral("page_title"));
    title_column->addWidget(title);
    title_column->addWidget(
        label(titles,
              QStringLiteral("Who are you in the conversation? Personas stay on "
                             "this PC and are never published to Discover."),
              {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 760}}));
    header_row->addWidget(titles, 1);
    RoundedButton* create =
        button(header, QStringLiteral("+ Create Persona"), [this] { open_persona_editor(); }, true,
               {{QStringLiteral("takefocus"), true}});
    create->setObjectName(QStringLiteral("personas_create_button"));
    header_row->addWidget(create, 0, Qt::AlignTop);
    column->addWidget(header);

    auto* list = new QWidget(inner);
    list->setObjectName(QStringLiteral("personas_list_host"));
    auto* list_column = new QVBoxLayout(list);
    list_column->setContentsMargins(28, 0, 28, 28);
    list_column->setSpacing(10);
    column->addWidget(list);
    column->addStretch(1);
    // Must be set before render_list(), which draws into this host and returns at once when there
    // is none.
    list_host = list;

    render_list();
    frame_.record_navigation(QStringLiteral("show_personas_page"));
}

// Refreshes only the list, without preparing the page again or recording another navigation step.
void PersonasPage::redraw() {
    render_list();
}

// Replaces the contents of the list host with one card per persona, or with the empty box and its
// create button. Other actions may call it when no list is on show; it then does nothing.
void PersonasPage::render_list() {
    if (!list_host) {
        return;
    }
    QWidget* list = list_host;
    // The old cards go first, or each redraw would add a second set below them. The host's layout
    // is kept and filled again.
    clear_children(list);
    auto* column = static_cast<QVBoxLayout*>(list->layout());
    std::vector<config::Json> personas;
    try {
        personas = personas_->list_personas();
    } catch (const std::exception&) {
        // An unreadable folder lists as empty; the editor can still create one.
    }
    if (personas.empty()) {
        auto* box = new QFrame(list);
        box->setObjectName(QStringLiteral("personas_empty_box"));
        box->setStyleSheet(
            QStringLiteral("QFrame#personas_empty_box { background: %1; border: 1px solid %2; }")
                .arg(color("panel").name(), color("border").name()));
        auto* box_column = new QVBoxLayout(box);
        box_column->setContentsMargins(24, 24, 24, 24);
        box_column->setSpacing(8);
        box_column->addWidget(label(box, QStringLiteral("No personas yet."),
                                    {{QStringLiteral("font"), ui_font(15, true)}}));
        box_column->addWidget(
            label(box,
                  QStringLiteral("Create one once and characters can remember your name, "
                                 "appearance, pronouns, and role without you retyping it for "
                                 "every new conversation."),
                  {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 760}}));
        RoundedButton* first =
            button(box, QStringLiteral("Create Your First Persona"),
                   [this] { open_persona_editor(); }, true, {{QStringLiteral("takefocus"), true}});
        first->setObjectName(QStringLiteral("personas_create_first_button"));
        box_column->addWidget(first, 0, Qt::AlignLeft);
        column->addWidget(box);
        return;
    }
    const std::string default_id = chat::default_persona_id(settings_);
    for (const config::Json& persona : personas) {
        // Copied for the callbacks, which outlive both this loop and the `personas` vector.
        const std::string id = persona.value("id", "");
        QString avatar;
        try {
            if (auto path = personas_->avatar_path(persona)) {
                avatar = qs_path(*path);
            }
        } catch (const std::exception&) {
            // No portrait: the initials stand in.
        }
        PersonaCardWidget::Actions actions{
            [this, id] { open_persona_editor(id); },
            [this, id] { duplicate_persona_action(id); },
            [this, id] { set_default_persona(id); },
        };
        // The check for an empty id matters when no default is set: a persona without an id would
        // otherwise equal an empty default and be shown with the badge.
        column->addWidget(new PersonaCardWidget(
            list, persona, avatar, !id.empty() && id == default_id, std::move(actions)));
    }
}

// Puts the id into the shared settings and then saves them; an empty id is stored as null, meaning
// no default. The change in memory comes first and stays even when saving fails, so false means
// "not written to disk", not "not changed".
bool PersonasPage::write_default_persona(const std::string& persona_id) {
    settings_["default_persona_id"] =
        persona_id.empty() ? config::Json() : config::Json(persona_id);
    try {
        config::save_config(settings_);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Gives no value both for an unknown id and for a failed read, so callers handle the two alike.
std::optional<config::Json> PersonasPage::find_persona(const std::string& persona_id) const {
    try {
        return personas_->get_persona(persona_id);
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable folder hides the persona, as in the list
    }
}

// The card that was clicked may be older than the store's contents, so the persona is looked up
// first; a default is not set to one that is gone. The redraw follows even a failed save, because
// the setting in memory has changed and the badge must match it.
void PersonasPage::set_default_persona(const std::string& persona_id) {
    if (!find_persona(persona_id)) {
        return;
    }
    if (!write_default_persona(persona_id)) {
        dialogs::show_error(frame_.window(), QStringLiteral("Could not save settings"),
                            QStringLiteral("The default persona holds until Quellor closes, but "
                                           "the settings file could not be written."));
    }
    redraw();
}

// An empty result without an exception means no copy was made, so the list is left as it is.
void PersonasPage::duplicate_persona_action(const std::string& persona_id) {
    std::optional<config::Json> copy;
    try {
        copy = personas_->duplicate_persona(persona_id);
    } catch (const std::exception& error) {
        dialogs::show_error(frame_.window(), QStringLiteral("Could not duplicate persona"),
                            qs(config::user_error_text(error)));
        return;
    }
    if (copy) {
        redraw();
    }
}

// `window` is the editor that asked for the deletion, or null; it serves as the parent of the
// dialogs and is closed after success. The record is fetched before anything is moved, because its
// name is still needed for the Undo text when the persona has left the list. Answering no, or a
// failed move, leaves the editor open.
void PersonasPage::delete_persona_action(const std::string& persona_id, QWidget* window) {
    const std::optional<config::Json> persona = find_persona(persona_id);
    if (!persona) {
        return;
    }
    QWidget* parent = window != nullptr ? window : frame_.window();
    if (!dialogs::ask_yes_no(parent, QStringLiteral("Delete persona"),
                             qs(chat::persona_delete_question(*persona)))) {
        return;
    }
    // Into the trash, so the bar below (or the Trash window) can bring it back.
    try {
        // On false the list is just drawn again: the default and the editor window stay as they
        // are, and no Undo is offered.
        if (!personas_->trash_persona(persona_id)) {
            redraw();
            return;
        }
    } catch (const std::exception& error) {
        dialogs::show_error(parent, QStringLiteral("Could not delete persona"),
                            qs(config::user_error_text(error)));
        return;
    }
    // Read before the default is rewritten, since the settings may name another persona
    // afterwards. Deleting "a" while "a" is the default thus still gives `was_default` true below,
    // whatever default_after_delete chose.
    const std::string previous_default = chat::default_persona_id(settings_);
    if (auto next = chat::default_after_delete(persona_id, previous_default)) {
        write_default_persona(*next);
    }
    if (window != nullptr) {
        window->close();
    }
    redraw();
    const bool was_default = previous_default == persona_id;
    // The callback can run long after this method has returned, so it holds the id by value and
    // the page through a QPointer, and does nothing once the page is gone. A restored persona
    // becomes the default again if it was the default when deleted.
    UndoBar::offer(frame_.window(),
                   QStringLiteral("Deleted \"%1\".").arg(qs(chat::persona_display_name(*persona))),
                   [page = QPointer<PersonasPage>(this), persona_id, was_default] {
                       if (!page) {
                           return;
                       }
                       if (page->personas_->restore_persona(persona_id)) {
                           if (was_default) {
                               page->write_default_persona(persona_id);
                           }
                           page->redraw();
                       }
                   });
}

// Opens the editor for the given persona, or for a new one when no id is passed. An id that cannot
// be found also ends as a null record, so the window then opens as "Create Persona" with empty
// fields.
PersonaEditor* PersonasPage::open_persona_editor(const std::optional<std::string>& persona_id) {
    const config::Json stored =
        persona_id ? find_persona(*persona_id).value_or(config::Json()) : config::Json();
    // Starts as false so that a failed read is not mistaken for an empty store when the checkbox
    // state is worked out.
    bool store_empty = false;
    try {
        store_empty = personas_->list_personas().empty();
    } catch (const std::exception&) {
        // Unreadable folder: no persona can be listed, but one may still exist.
    }
    const bool existing = stored.is_object();
    const QString title =
        existing ? QStringLiteral("Edit Persona") : QStringLiteral("Create Persona");
    QDialog* window = new_tool_window(frame_, QStringLiteral("persona_editor_window"), title,
                                      {760, 760}, {620, 560});
    // A null record has no id to read, so a new persona is passed as an empty one.
    const bool ticked =
        chat::default_box_starts_ticked(existing ? stored.value("id", "") : std::string(),
                                        chat::default_persona_id(settings_), store_empty);
    auto* editor = new PersonaEditor(personas_, settings_, *this, window, stored, ticked);
    window->show();
    return editor;
}

}  // namespace quellor::ui
