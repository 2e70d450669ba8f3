/*
 * Lays out the persona form, then turns its contents back into a record when the user saves. The
 * persona as stored is kept unchanged beside the widgets, and saving applies the typed texts to
 * it, so the form itself holds the edits until then. Saving runs in a fixed order: check the
 * texts, write the persona, update the default, close the window and show the list again. A failed
 * check or a failed write stops there with the window still open, so nothing typed is lost.
 * Deleting and changing the default go through the page, which owns those steps.
 */
#include "ui/library/persona_editor.h"

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "chat/persona_card.h"
#include "chat/record_text.h"
#include "config/path_text.h"
#include "config/user_error.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/library/personas_page.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

// Gives the text a form field starts with, passing an empty string as the fallback so that the
// same constructor code fills the form for a stored persona and for a new one.
QString field_text(const config::Json& record, const char* key) {
    return qs(chat::present_field_or(record, key, ""));
}

}  // namespace

// `settings` and `page` are kept as references and must outlive the editor. The editor is a child
// of `window`, so Qt deletes it together with the dialog. `default_ticked` only sets the starting
// state of the checkbox; what is written depends on its state at the time of saving.
PersonaEditor::PersonaEditor(std::shared_ptr<store::PersonaStore> personas,
                             const config::AppSettings& settings, PersonasPage& page,
                             QDialog* window, const config::Json& stored, bool default_ticked)
    : QWidget(window),
      personas_(std::move(personas)),
      settings_(settings),
      page_(page),
      window_(window),
      stored_(stored) {
    setObjectName(QStringLiteral("persona_editor"));
    fill_window(window, this);
    // An object means a stored persona is being edited, and null means a new one. This one test
    // chooses the title, the portrait lookup and whether there is a Delete button.
    const bool existing = stored_.is_object();
    const QString title =
        existing ? QStringLiteral("Edit Persona") : QStringLiteral("Create Persona");

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* body_host = new QWidget(this);
    QWidget* body = make_scrollable_page(body_host);
    body->setObjectName(QStringLiteral("persona_editor_body"));
    // The cast is unchecked: it relies on make_scrollable_page giving the body a QVBoxLayout. If
    // that helper changes its layout type, this line must change too.
    auto* column = static_cast<QVBoxLayout*>(body->layout());
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(0);
    outer->addWidget(body_host, 1);

    QLabel* heading = label(body, title, {{QStringLiteral("font"), ui_font(20, true)}});
    heading->setObjectName(QStringLiteral("persona_editor_heading"));
    column->addWidget(heading);
    column->addSpacing(4);
    column->addWidget(
        label(body,
              QStringLiteral("This describes you to characters. It stays local and "
                             "is snapshotted into a conversation when the chat "
                             "begins."),
              {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 680}}));
    column->addSpacing(18);

    // Portrait row.
    auto* portrait_row = new QHBoxLayout();
    portrait_row->setSpacing(14);
    QString current_portrait;
    if (existing) {
        // A portrait lookup that throws must not keep the editor from opening, so the path just
        // stays empty.
        try {
            if (auto path = personas_->avatar_path(stored_)) {
                current_portrait = qs(path->string());
            }
        } catch (const std::exception&) {
            // Shown with initials instead.
        }
    }
    portrait_ = avatar_widget(
        body, nullptr, current_portrait, 96,
        initials_of(qs(chat::persona_display_name(stored_)), QStringLiteral("P")), color("panel2"));
    portrait_->setObjectName(QStringLiteral("persona_editor_portrait"));
    portrait_row->addWidget(portrait_, 0, Qt::AlignTop);
    auto* portrait_side = new QVBoxLayout();
    portrait_side->setSpacing(6);
    RoundedButton* choose =
        button(body, QStringLiteral("Choose Portrait"), [this] { choose_portrait(); }, false,
               {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    choose->setObjectName(QStringLiteral("persona_choose_portrait"));
    portrait_side->addWidget(choose, 0, Qt::AlignLeft);
    portrait_side->addWidget(
        label(body, QStringLiteral("Optional. Stored only on this computer."),
              {{QStringLiteral("font"), ui_font(8)}, {QStringLiteral("fg"), color("muted2")}}));
    portrait_side->addStretch(1);
    portrait_row->addLayout(portrait_side, 1);
    column->addLayout(portrait_row);
    column->addSpacing(18);

    name_ = form_line_edit(body, QStringLiteral("persona_name"), field_text(stored_, "name"), 7);
    address_as_ = form_line_edit(body, QStringLiteral("persona_address_as"),
                                 field_text(stored_, "address_as"), 7);
    pronouns_ = form_line_edit(body, QStringLiteral("persona_pronouns"),
                               field_text(stored_, "pronouns"), 7);
    appearance_ = form_text_area(body, QStringLiteral("persona_appearance"),
                                 field_text(stored_, "appearance"), 5);
    description_ = form_text_area(body, QStringLiteral("persona_description"),
                                  field_text(stored_, "description"), 6);

    // Pairs each caption with its widget in the order shown on the page. A new field needs an
    // entry here, one in the tab order below and one in the PersonaEdit built by save().
    const std::pair<const char*, QWidget*> fields[] = {
        {"Persona name", name_},
        {"What should characters call you?", address_as_},
        {"Pronouns (optional)", pronouns_},
        {"Physical appearance", appearance_},
        {"About this persona", description_},
    };
    for (const auto& [text, widget] : fields) {
        column->addWidget(field_caption(body, QString::fromUtf8(text), widget));
        column->addSpacing(6);
        column->addWidget(widget);
        column->addSpacing(13);
    }
    // The loop left 13 pixels after the last field; taking back 9 asks for a gap of 4, so the hint
    // reads as part of the description field above it.
    column->addSpacing(-9);
    column->addWidget(label(body,
                            QStringLiteral("Role, background, personality, occupation, or "
                                           "anything characters should know about the person "
                                           "you are playing."),
                            {{QStringLiteral("font"), ui_font(8)},
                             {QStringLiteral("fg"), color("muted2")},
                             {QStringLiteral("wraplength"), 660}}));
    column->addSpacing(14);
    default_box_ =
        new QCheckBox(QStringLiteral("Use this as my default persona for new chats"), body);
    default_box_->setObjectName(QStringLiteral("persona_default_box"));
    default_box_->setFont(ui_font(9));
    default_box_->setChecked(default_ticked);
    column->addWidget(default_box_);
    column->addStretch(1);

    // Action bar, fixed below the scrolling body.
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("persona_editor_actions"));
    bar->setStyleSheet(
        QStringLiteral("QFrame#persona_editor_actions { background: %1; border: 1px solid %2; }")
            .arg(color("panel").name(), color("border").name()));
    auto* bar_row = new QHBoxLayout(bar);
    bar_row->setContentsMargins(18, 12, 18, 12);
    bar_row->setSpacing(8);
    RoundedButton* delete_button = nullptr;
    if (existing) {
        // The id is copied into the callback. The window goes along so that the page can ask its
        // question over this dialog and close it once the persona is deleted.
        const std::string id = stored_.value("id", "");
        delete_button = button(bar, QStringLiteral("Delete"),
                               [this, id] { page_.delete_persona_action(id, window_); }, false,
                               {{QStringLiteral("bg"), color("panel2")},
                                {QStringLiteral("fg"), color("danger")},
                                {QStringLiteral("takefocus"), true}});
        delete_button->setObjectName(QStringLiteral("persona_delete_button"));
        bar_row->addWidget(delete_button);
    }
    bar_row->addStretch(1);
    RoundedButton* cancel =
        button(bar, QStringLiteral("Cancel"), [this] { close_window(); }, false,
               {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    cancel->setObjectName(QStringLiteral("persona_cancel_button"));
    RoundedButton* save_button = button(bar, QStringLiteral("Save Persona"), [this] { save(); },
                                        true, {{QStringLiteral("takefocus"), true}});
    save_button->setObjectName(QStringLiteral("persona_save_button"));
    bar_row->addWidget(cancel);
    bar_row->addWidget(save_button);
    outer->addWidget(bar);

    // Keyboard order from top to bottom, then along the action bar. `delete_button` is null for a
    // new persona.
    QWidget* order[] = {choose,       name_,        address_as_,   pronouns_, appearance_,
                        description_, default_box_, delete_button, cancel,    save_button};
    QWidget* previous = nullptr;
    // `previous` moves on only past widgets that exist, so a gap is bridged: without a Delete
    // button the chain runs from the default checkbox straight to Cancel.
    for (QWidget* widget : order) {
        if (widget == nullptr) {
            continue;
        }
        if (previous != nullptr) {
            QWidget::setTabOrder(previous, widget);
        }
        previous = widget;
    }
    name_->setFocus();
}

// The QPointer turns null when the dialog is destroyed, so a late call does nothing.
void PersonaEditor::close_window() {
    if (window_) {
        window_->close();
    }
}

// Only remembers the path and previews the picture; the file reaches the store in save().
// Cancelling the file dialog gives an empty path and keeps an earlier choice.
void PersonaEditor::choose_portrait() {
    const QString path = dialogs::get_open_file_name(
        window_, QStringLiteral("Choose persona portrait"),
        QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.gif);;All files (*)"));
    if (path.isEmpty()) {
        return;
    }
    chosen_portrait_ = path;
    portrait_->set_image_path(path);
}

// The typed texts are read from the widgets each time, so the user can correct a problem and press
// Save Persona again in the same window.
void PersonaEditor::save() {
    const chat::PersonaEdit edit{name_->text().toStdString(), address_as_->text().toStdString(),
                                 pronouns_->text().toStdString(),
                                 appearance_->toPlainText().toStdString(),
                                 description_->toPlainText().toStdString()};
    if (auto problem = chat::persona_edit_problem(edit)) {
        dialogs::show_error(window_, qs(problem->title), qs(problem->text));
        name_->setFocus();
        return;
    }
    // The edit is applied to the stored record rather than to an empty one, which gives
    // apply_persona_edit the persona's other data, such as its id, to work from. `stored_` itself
    // does not change, so a second attempt starts from the same base.
    const config::Json record = chat::apply_persona_edit(stored_, edit);
    std::optional<std::filesystem::path> avatar_source;
    // Without a new choice the source stays unset, which tells the store that no picture was
    // picked in this window.
    if (!chosen_portrait_.isEmpty()) {
        avatar_source = config::path_from_text(chosen_portrait_.toStdString());
    }
    config::Json saved;
    try {
        saved = personas_->save_persona(record, avatar_source);
    } catch (const std::exception& error) {
        dialogs::show_error(window_, QStringLiteral("Could not save persona"),
                            qs(config::user_error_text(error)));
        return;
    }
    // The id comes from the record the store returned, because `stored_` is null for a new
    // persona. The current default is read now and not when the window opened, so a change made in
    // between counts. This must follow the save, or the settings could name a persona whose write
    // then failed.
    if (auto next = chat::default_after_save(saved.value("id", ""), default_box_->isChecked(),
                                             chat::default_persona_id(settings_))) {
        page_.write_default_persona(*next);
    }
    // The page is built anew rather than redrawn, so the saved persona shows even if the user has
    // moved to another section while the editor was open.
    close_window();
    page_.show_personas_page();
}

}  // namespace quellor::ui
