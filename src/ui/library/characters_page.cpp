/*
 * Builds the two pages of the character library, a grid of cards and the detail page of one
 * character, and carries out the actions started from them. Both pages begin in open_host, which
 * raises serial_, so show_list can drop a list that was requested for a page no longer open. Slow
 * work goes through run_in_background: the worker lambda uses its own store handle, turns
 * exceptions into a plain result, and leaves dialogs and widgets to the second lambda. Reading one
 * record, trashing it and restoring it are done directly in the call. Group check boxes mirror the
 * selection in the chat page's session and are refreshed when the tray reports a change.
 */
#include "ui/library/characters_page.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>

#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "chat/card_macros.h"
#include "chat/character_cards.h"
#include "chat/group_chat.h"
#include "chat/lorebook.h"
#include "chat/record_text.h"
#include "config/path_text.h"
#include "config/user_error.h"
#include "store/character_files.h"
#include "ui/widgets/background_task.h"
#include "ui/library/card_grid.h"
#include "ui/library/character_card.h"
#include "ui/chat/chat_page.h"
#include "ui/widgets/dialogs.h"
#include "ui/chat/group_selection_tray.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/undo_bar.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

namespace {

using chat::record_field;
using chat::value_text;

// Bridges the store's filter list to the string form that the file dialogs take, for export and
// import alike.
QString filter_text(std::span<const store::FileFilter> filters) {
    return QString::fromStdString(store::dialog_filter_text(filters));
}

// The outcome of a package operation run off the UI loop.
struct PackageResult {
    // Starts false and is set only after the main store call has returned, so a throw from that
    // call leaves it false with the error in text.
    bool ok = false;
    QString text;  // the final path, or the error shown to the user
    config::Json record;
    // An import that repeats a character of the library: that character, and the name a copy
    // would take.
    std::optional<config::Json> existing;
    // Filled only together with existing; for a first import it stays empty and is not read.
    QString copy_name;
};

// Only a UserError carries wording meant for the screen. Any other exception type is replaced by
// the caller's fallback sentence, so technical messages do not reach a dialog.
QString error_text(const std::exception& error, const char* fallback) {
    if (const auto* user = dynamic_cast<const config::UserError*>(&error)) {
        return QString::fromUtf8(user->what());
    }
    return QString::fromUtf8(fallback);
}

// A boxed panel with an empty column inside. Callers cast layout() to QVBoxLayout, so the layout
// installed here must stay of that type.
QFrame* panel_frame(QWidget* parent, const QString& object_name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(object_name);
    set_background(frame, color("panel"));
    QPalette palette = frame->palette();
    // A plain QFrame box draws its line in the palette's WindowText color, so that role is set to
    // the border color. Labels placed inside pass their own "fg" where they need another color.
    palette.setColor(QPalette::WindowText, color("border"));
    frame->setPalette(palette);
    frame->setFrameShape(QFrame::Box);
    frame->setFrameShadow(QFrame::Plain);
    frame->setLineWidth(1);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(0);
    return frame;
}

// Hands back the same label, so it can wrap a label(...) call in one expression.
QLabel* selectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// The look of the less prominent buttons. Callers may add keys to the returned map, as the delete
// button does with "fg".
QVariantMap secondary(int pady = 5) {
    return {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("pady"), pady}};
}

}  // namespace

CharactersPage::CharactersPage(const CharactersPageContext& context)
    : QObject(nullptr),
      frame_(context.frame),
      navigator_(context.navigator),
      characters_(context.characters),
      chat_page_(context.chat_page) {}

CharactersPage::~CharactersPage() = default;

// Common start of both pages. It resets the state of the page before it, prepares the frame and
// leaves the scrolled content in page_, whose layout the callers fill. The host is returned
// separately because the group tray is attached to it and not to the scrolled column.
QWidget* CharactersPage::open_host(const char* object_name) {
    // Each opened page gets a new number. A background load keeps the number it started with, and
    // a mismatch later tells that the user has moved on.
    ++serial_;
    loading_ = false;
    detail_id_.clear();
    QWidget* host = frame_.prepare_app_page(QStringLiteral("Characters"));
    QWidget* inner = make_scrollable_page(host);
    inner->setObjectName(QString::fromLatin1(object_name));
    page_ = inner;
    // This runs for every page opened, so the comparison keeps the filter from being installed
    // again on a window that already has it.
    if (frame_.window() && watched_window_ != frame_.window()) {
        // The grid re-flows when the window's width crosses a column step.
        frame_.window()->installEventFilter(this);
        watched_window_ = frame_.window();
    }
    return host;
}

// ---------------------------------------------------------------------------------------------
// The Characters page

void CharactersPage::show_characters_page() {
    // The page appears at once with its header and an empty grid. The records are read in the
    // background, and show_list then fills the grid or puts the empty panel in it.
    QWidget* host = open_host("characters_page");
    QWidget* inner = page_;
    auto* column = static_cast<QVBoxLayout*>(inner->layout());

    auto* header = new QWidget(inner);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(28, 26, 28, 14);
    auto* titles = new QWidget(header);
    auto* title_column = new QVBoxLayout(titles);
    title_column->setContentsMargins(0, 0, 0, 0);
    title_column->setSpacing(4);
    QLabel* title =
        label(titles, QStringLiteral("Characters"), {{QStringLiteral("font"), ui_font(22, true)}});
    title->setObjectName(QStringLiteral("page_title"));
    title_column->addWidget(title);
    title_column->addWidget(label(titles,
                                  QStringLiteral("Your private collection and character workshop."),
                                  {{QStringLiteral("fg"), color("muted")}}));
    header_row->addWidget(titles, 1);
    RoundedButton* import_button = button(
        header, QStringLiteral("Import Character Package"),
        [this] { import_character_package_action(); }, false, secondary(6));
    import_button->setObjectName(QStringLiteral("characters_import_button"));
    header_row->addWidget(import_button, 0, Qt::AlignVCenter);
    header_row->addSpacing(8);
    RoundedButton* create = button(
        header, QStringLiteral("+ Create Character"),
        [this] { navigator_.open_character_creator(); }, true);
    create->setObjectName(QStringLiteral("characters_create_button"));
    header_row->addWidget(create, 0, Qt::AlignVCenter);
    column->addWidget(header);

    // This column count is provisional. The window may be resized while the list loads, so
    // show_list measures again before it makes cards.
    auto* grid = new CardGrid(inner, _market_card_column_count(frame_.window()));
    grid->setObjectName(QStringLiteral("characters_grid"));
    column->addWidget(grid);
    grid_ = grid;

    // The tray belongs to the host, outside the scrolled column that holds the grid.
    group_tray = chat_page_._new_group_tray_host(host);
    group_tray->setObjectName(QStringLiteral("characters_group_tray"));
    // A change made in the tray itself, such as taking a participant out, has to reach the check
    // boxes on the cards as well.
    connect(group_tray, &GroupSelectionTray::selection_changed, this,
            &CharactersPage::sync_group_boxes);
    group_tray->render();

    loading_ = true;
    // Copied into the completion lambda by value. Reading serial_ there instead would compare the
    // field with itself and let an outdated list through.
    const int serial = serial_;
    auto store = characters_;
    run_in_background<std::shared_ptr<std::vector<Entry>>>(
        grid,
        [store] {
            // The list travels behind a shared_ptr, so passing the result between threads copies a
            // pointer and not the records. The completion then moves the vector out.
            auto entries = std::make_shared<std::vector<Entry>>();
            try {
                for (config::Json& character : store->list_characters()) {
                    // The portrait is looked up before the record is moved into the entry; the
                    // other way round, avatar_path would be given a moved-from record. If the
                    // lookup throws, the loop ends and the entries gathered so far are still
                    // returned.
                    const auto portrait = store->avatar_path(character);
                    entries->push_back(
                        {std::move(character), portrait ? qs_path(*portrait) : QString()});
                }
            } catch (const std::exception&) {
                // An unreadable folder shows as an empty library; nothing is lost.
            }
            return entries;
        },
        [this, serial](std::shared_ptr<std::vector<Entry>> entries) {
            show_list(std::move(*entries), serial);
        });
    // Recorded here and not in open_host, because each page is recorded under its own name and the
    // detail page adds an id.
    frame_.record_navigation(QStringLiteral("show_characters_page"));
}

// Shown in place of the cards when the library has no entries. The parent is the grid, which also
// receives the panel through set_panel.
QWidget* CharactersPage::build_empty_panel(QWidget* parent) {
    QFrame* box = panel_frame(parent, QStringLiteral("characters_empty_box"));
    auto* box_column = static_cast<QVBoxLayout*>(box->layout());
    // Replaces the tighter margins that panel_frame gives its column.
    box_column->setContentsMargins(24, 24, 24, 24);
    box_column->addWidget(label(box, QStringLiteral("No characters yet."),
                                {{QStringLiteral("font"), ui_font(15, true)}}));
    box_column->addSpacing(6);
    box_column->addWidget(
        label(box,
              QStringLiteral("Create one by giving Quellor a name, an optional "
                             "image, and a natural-language description."),
              {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 700}}));
    box_column->addSpacing(14);
    RoundedButton* first = button(
        box, QStringLiteral("Create Your First Character"),
        [this] { navigator_.open_character_creator(); }, true);
    first->setObjectName(QStringLiteral("characters_create_first_button"));
    box_column->addWidget(first, 0, Qt::AlignLeft);
    return box;
}

void CharactersPage::show_list(std::vector<Entry> entries, int serial) {
    // Drops a late result. For example, a list requested under serial 4 arrives after a detail
    // page has raised serial_ to 5: 4 is not 5, so nothing is touched. The grid check covers a
    // grid destroyed in the meantime.
    if (serial != serial_ || grid_.isNull()) {
        return;
    }
    loading_ = false;
    if (entries.empty()) {
        grid_->set_panel(build_empty_panel(grid_));
        return;
    }
    // columns_ is what reflow compares against, so it is stored together with the count given to
    // the grid. The two must not drift apart, or a later resize would be judged against the wrong
    // number.
    columns_ = _market_card_column_count(frame_.window());
    grid_->set_columns(columns_);
    // The grid may outlive this page's state (a discarded page still handling an event): its
    // cards are made from its own copy of the list.
    auto shared = std::make_shared<const std::vector<Entry>>(std::move(entries));
    const int count = static_cast<int>(shared->size());
    // The grid receives a count and a factory and asks for cards by index. The factory holds the
    // list through shared and the page through a QPointer; once the page is gone it returns
    // nullptr. The tray is read from the page when a card is made, not when the factory is set up.
    grid_->set_cards(
        count, [page = QPointer<CharactersPage>(this), shared](CardGrid* grid, int index) {
            // The count comes from this same unchanging vector, so valid indexes run from 0 to
            // count - 1; at() throws for anything else.
            const Entry& entry = shared->at(static_cast<std::size_t>(index));
            return page ? page->_render_character_market_card(grid, entry.character,
                                                              entry.portrait_path, page->group_tray)
                        : nullptr;
        });
}

// Returns what the grid currently has, or an empty list before a grid exists. The entries are
// guarded pointers, so callers test each one before use.
QList<QPointer<CharacterCard>> CharactersPage::cards() const {
    return grid_ ? grid_->live_cards() : QList<QPointer<CharacterCard>>{};
}

// Turns a record into a card by filling in its data and attaching the actions. The lambdas copy
// the id and not the record, so they do not depend on how long the entry lives.
CharacterCard* CharactersPage::_render_character_market_card(CardGrid* grid,
                                                             const config::Json& character,
                                                             const QString& portrait_path,
                                                             GroupSelectionTray* tray) {
    CharacterCardData data = local_card_data(character, portrait_path);
    const std::string id = value_text(record_field(character, "id"));
    const QString qid = qs(id);
    data.open = [this, qid] { show_character_detail(qid); };
    data.chat = [this, id] { navigator_.start_new_chat(id); };
    // Without a tray the group fields keep their defaults, and the card still opens its page and
    // starts a chat.
    if (tray != nullptr) {
        // The initial check comes from the session's selection, so a card made after a selection
        // change starts out right without waiting for sync_group_boxes.
        data.group_checked = group_selected(id);
        QPointer<GroupSelectionTray> guarded(tray);
        // Changes the selection, redraws the tray and returns the resulting state for the card's
        // check box. The tray can be destroyed before the card, in which case the answer is
        // unchecked.
        data.group_toggle = [guarded, id] {
            if (guarded.isNull()) {
                return false;
            }
            const bool checked = guarded->toggle_local(id);
            guarded->render();
            return checked;
        };
    }
    auto* card = new CharacterCard(grid, std::move(data));
    // sync_group_boxes reads this property to find out which character a card stands for; without
    // it the lookup would use an empty id.
    card->setProperty("character_id", qid);
    _round_frame_corners(card, 18, color("panel"), color("bg"),
                         [this, qid] { show_character_detail(qid); });
    return card;
}

// Compares whole participant keys, made by _group_key from "local" and the id, because the
// selection is stored under such keys and a bare id would not match them.
bool CharactersPage::group_selected(const std::string& character_id) const {
    const std::string key = chat::GroupChat::_group_key("local", character_id);
    const auto& selection = chat_page_.session().group.selection();
    return std::any_of(selection.cbegin(), selection.cend(),
                       [&](const auto& participant) { return participant.key == key; });
}

// Goes from the selection to the cards and never back: it sets each check box and leaves the
// selection alone, so it is fit to run as the answer to selection_changed.
void CharactersPage::sync_group_boxes() {
    for (const QPointer<CharacterCard>& card : cards()) {
        if (card) {
            card->set_group_checked(
                group_selected(card->property("character_id").toString().toStdString()));
        }
    }
}

bool CharactersPage::eventFilter(QObject* watched, QEvent* event) {
    // Comparing with the current window ignores resizes of a window watched earlier. The test on
    // columns_ holds off re-flowing until show_list has stored a count. The event is only
    // observed, and the base class decides the return value.
    if (event->type() == QEvent::Resize && watched == frame_.window() && grid_ && columns_ > 0) {
        reflow();
    }
    return QObject::eventFilter(watched, event);
}

void CharactersPage::reflow() {
    const int columns = _market_card_column_count(frame_.window());
    // Dragging a window edge sends many resize events, and most leave the count as it was. With
    // columns_ at 3, every width that still gives 3 returns here; the first that gives 4 stores 4
    // and re-flows the grid once.
    if (columns == columns_ || grid_.isNull()) {
        return;
    }
    columns_ = columns;
    // The cards move; nothing is rebuilt and no picture is decoded again.
    grid_->set_columns(columns_);
}

// ---------------------------------------------------------------------------------------------
// The detail page

void CharactersPage::show_character_detail(const QString& character_id) {
    // The record is read before any page is opened. A character that is missing or unreadable
    // therefore leads straight to the list page, without a half-built detail page or a navigation
    // entry for it.
    std::optional<config::Json> found;
    std::optional<std::filesystem::path> portrait;
    try {
        found = characters_->get_character(character_id.toStdString());
        if (found) {
            portrait = characters_->avatar_path(*found);
        }
    } catch (const std::exception&) {
        // avatar_path can throw after the record was found. Clearing it sends both kinds of
        // failure down the same path below.
        found.reset();
    }
    if (!found) {
        show_characters_page();
        return;
    }
    // Refers into the local optional and ends with this function. The button lambdas below must
    // capture the id by value, never this reference.
    const config::Json& character = *found;
    open_host("character_detail_page");
    // Has to follow open_host, which clears the field. For the same reason a caller must not pass
    // detail_id_ itself as the argument: the reference would be empty by the time it is read here.
    detail_id_ = character_id;
    QWidget* inner = page_;
    auto* column = static_cast<QVBoxLayout*>(inner->layout());
    auto* body = new QWidget(inner);
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(28, 22, 28, 28);
    rows->setSpacing(0);
    column->addWidget(body);

    RoundedButton* back = button(
        body, QStringLiteral("\u2190 Back to Characters"), [this] { show_characters_page(); },
        false, secondary());
    back->setObjectName(QStringLiteral("detail_back_button"));
    rows->addWidget(back, 0, Qt::AlignLeft);
    rows->addSpacing(18);

    // Hero
    QString name = qs(value_text(record_field(character, "name")));
    // The stored record is not changed; the substitute name exists only on this page.
    if (name.isEmpty()) {
        name = QStringLiteral("Unnamed");
    }
    auto* hero = new QWidget(body);
    auto* hero_row = new QHBoxLayout(hero);
    hero_row->setContentsMargins(0, 0, 0, 0);
    hero_row->setSpacing(20);
    PictureFrame* avatar =
        avatar_widget(hero, &character, qs_path(portrait), 128, {}, color("panel2"));
    avatar->setObjectName(QStringLiteral("detail_avatar"));
    hero_row->addWidget(avatar, 0, Qt::AlignTop);
    auto* facts = new QWidget(hero);
    auto* facts_column = new QVBoxLayout(facts);
    facts_column->setContentsMargins(0, 0, 0, 0);
    facts_column->setSpacing(6);
    QLabel* name_label =
        selectable(label(facts, name, {{QStringLiteral("font"), ui_font(24, true)}}));
    name_label->setObjectName(QStringLiteral("detail_name"));
    facts_column->addWidget(name_label);
    QString category = qs(value_text(record_field(character, "category")));
    if (category.isEmpty()) {
        category = QStringLiteral("Other");
    }
    const QString status = qs(chat::publication_status_text(character));
    QLabel* meta =
        selectable(label(facts, QStringLiteral("%1  \u00b7  Publishing: %2").arg(category, status),
                         {{QStringLiteral("fg"), color("muted")}}));
    meta->setObjectName(QStringLiteral("detail_meta"));
    facts_column->addWidget(meta);
    // The label is created only when there is a summary, so a character without one leaves no
    // blank line in the column.
    if (const std::string lorebook = chat::lorebook_summary(character); !lorebook.empty()) {
        QLabel* lorebook_label =
            selectable(label(facts, qs(lorebook), {{QStringLiteral("fg"), color("muted")}}));
        lorebook_label->setObjectName(QStringLiteral("detail_lorebook"));
        facts_column->addWidget(lorebook_label);
    }
    // Card texts read with their placeholders filled in, as a new chat would show them.
    const chat::MacroNames macro_names =
        chat::card_macro_names(character, chat_page_._default_persona());
    // Works on the text for display and leaves the record as stored. It takes the record as a
    // parameter so that scenarios, which are records of their own, use the same names as the
    // character's fields.
    const auto card_text = [&](const config::Json& record, std::string_view key) {
        return qs(chat::apply_card_macros(value_text(record_field(record, key)), macro_names));
    };
    QString summary = card_text(character, "summary");
    // The test is made on the text after its placeholders are filled in. A record with an empty
    // summary and a description of "Hello" shows "Hello"; with both empty, the label is blank.
    if (summary.isEmpty()) {
        summary = card_text(character, "description");
    }
    QLabel* summary_label = selectable(
        label(facts, summary,
              {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 760}}));
    summary_label->setObjectName(QStringLiteral("detail_summary"));
    facts_column->addWidget(summary_label);
    facts_column->addStretch(1);
    hero_row->addWidget(facts, 1);
    rows->addWidget(hero);
    rows->addSpacing(18);

    // Actions
    const std::string id = character_id.toStdString();
    auto* actions = new QWidget(body);
    auto* action_row = new QHBoxLayout(actions);
    action_row->setContentsMargins(0, 0, 0, 0);
    action_row->setSpacing(7);
    // With plain true the button gets no extra options and keeps its default look; with false it
    // gets the "panel2" background. The lambda captures local variables by reference, so it may
    // only be called while this function runs.
    const auto add_action = [&](const QString& text, const char* object_name,
                                std::function<void()> command, bool plain) {
        RoundedButton* b =
            button(actions, text, std::move(command), false,
                   plain ? QVariantMap{} : QVariantMap{{QStringLiteral("bg"), color("panel2")}});
        b->setObjectName(QString::fromLatin1(object_name));
        action_row->addWidget(b);
    };
    add_action(
        QStringLiteral("Chat"), "detail_chat_button", [this, id] { navigator_.start_new_chat(id); },
        true);
    add_action(
        QStringLiteral("Test"), "detail_test_button", [this, id] { navigator_.start_new_chat(id); },
        false);
    add_action(
        QStringLiteral("Refine"), "detail_refine_button",
        [this, character_id] { navigator_.open_refine_character(character_id); }, false);
    add_action(
        QStringLiteral("Duplicate"), "detail_duplicate_button",
        [this, character_id] { duplicate_character_action(character_id); }, false);
    // Export offers the package and the two card formats in a menu (arrow keys and Enter).
    auto* export_menu = new QMenu(actions);
    // The menu is a child of the action row, so Qt deletes it together with the row when the page
    // goes.
    export_menu->setObjectName(QStringLiteral("detail_export_menu"));
    const struct {
        const char* text;
        store::CharacterFileFormat format;
    } export_choices[] = {
        {"Quellor Character Package", store::CharacterFileFormat::Package},
        {"Character Card V3 (PNG)", store::CharacterFileFormat::CardV3Png},
        {"Character Card V2 (PNG)", store::CharacterFileFormat::CardV2Png},
    };
    for (const auto& choice : export_choices) {
        QAction* action = export_menu->addAction(QString::fromLatin1(choice.text));
        // format is copied into each lambda, because the loop variable and the array behind it are
        // gone by the time an item is picked.
        connect(action, &QAction::triggered, this, [this, character_id, format = choice.format] {
            export_character_action(character_id, format);
        });
    }
    QPointer<QMenu> guarded_menu(export_menu);
    add_action(
        QStringLiteral("Export"), "detail_export_button",
        [guarded_menu, actions] {
            // add_action returns nothing, so the button is found by its object name when clicked.
            // That name must stay equal to the one given to add_action, or the menu would not
            // open.
            QWidget* anchor = actions->findChild<QWidget*>(QStringLiteral("detail_export_button"));
            if (guarded_menu && anchor != nullptr) {
                // Places the menu's top left corner at the button's bottom left one: for a button
                // 30 pixels high, the local point (0, 30) is mapped to the screen. popup returns
                // at once and does not wait for a choice.
                guarded_menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
            }
        },
        false);
    action_row->addStretch(1);
    rows->addWidget(actions);
    rows->addSpacing(18);

    // Scenarios
    QFrame* scenarios = panel_frame(body, QStringLiteral("detail_scenarios_panel"));
    auto* scenario_column = static_cast<QVBoxLayout*>(scenarios->layout());
    scenario_column->addWidget(label(scenarios, QStringLiteral("Starting Scenarios"),
                                     {{QStringLiteral("font"), ui_font(14, true)}}));
    scenario_column->addSpacing(10);
    const config::Json& list = record_field(character, "scenarios");
    // Serves two purposes. Inside the loop it puts a gap before every scenario but the first;
    // after the loop, still false, it brings up the "No scenarios yet." line. A missing field, one
    // that is not an array and an empty array all end there.
    bool any = false;
    if (list.is_array()) {
        for (const config::Json& scenario : list) {
            if (any) {
                scenario_column->addSpacing(10);
            }
            any = true;
            QString heading = qs(value_text(record_field(scenario, "title")));
            if (heading.isEmpty()) {
                heading = QStringLiteral("Scenario");
            }
            QLabel* t = selectable(
                label(scenarios, heading, {{QStringLiteral("font"), ui_font(10, true)}}));
            t->setObjectName(QStringLiteral("detail_scenario_title"));
            scenario_column->addWidget(t);
            QLabel* setup = selectable(label(scenarios, card_text(scenario, "setup"),
                                             {{QStringLiteral("font"), ui_font(9)},
                                              {QStringLiteral("fg"), color("muted")},
                                              {QStringLiteral("wraplength"), 850}}));
            scenario_column->addWidget(setup);
        }
    }
    if (!any) {
        QLabel* none = label(scenarios, QStringLiteral("No scenarios yet."),
                             {{QStringLiteral("fg"), color("muted")}});
        none->setObjectName(QStringLiteral("detail_no_scenarios"));
        scenario_column->addWidget(none);
    }
    rows->addWidget(scenarios);
    rows->addSpacing(18);

    // Publishing
    QFrame* publishing = panel_frame(body, QStringLiteral("detail_publishing_panel"));
    auto* publishing_column = static_cast<QVBoxLayout*>(publishing->layout());
    publishing_column->addWidget(label(publishing, QStringLiteral("Publishing"),
                                       {{QStringLiteral("font"), ui_font(14, true)}}));
    publishing_column->addSpacing(8);
    // The text has two lines, or three when the record holds a submission id, which goes between
    // the status and the fixed sentence about the queue.
    QStringList lines{QStringLiteral("Status: %1").arg(status)};
    const std::string submission =
        value_text(record_field(record_field(character, "publishing"), "server_submission_id"));
    if (!submission.empty()) {
        lines << QStringLiteral("Submission ID: %1").arg(qs(submission));
    }
    lines << QStringLiteral(
        "Submissions go to a private queue where a person reviews each one by hand. Nothing "
        "becomes public until it is approved.");
    QLabel* publishing_text = selectable(
        label(publishing, lines.join(QLatin1Char('\n')),
              {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 850}}));
    publishing_text->setObjectName(QStringLiteral("detail_publishing_text"));
    publishing_column->addWidget(publishing_text);
    publishing_column->addSpacing(12);
    auto* publish_row = new QHBoxLayout();
    publish_row->setSpacing(7);
    // The button exists only if the hook was set when the page was built. It is tested again on
    // the click because the hook is a field that can be cleared while the page is open, and
    // calling an empty std::function throws.
    if (submit_for_publication) {
        RoundedButton* submit = button(publishing, QStringLiteral("Submit for Publication"),
                                       [this, character_id] {
                                           if (submit_for_publication) {
                                               submit_for_publication(character_id);
                                           }
                                       },
                                       false, {{QStringLiteral("pady"), 5}});
        submit->setObjectName(QStringLiteral("detail_submit_button"));
        publish_row->addWidget(submit);
    }
    // Depends on its own hook, separately from the submit button, so either one can appear without
    // the other.
    if (preview_in_discover) {
        RoundedButton* preview = button(
            publishing, QStringLiteral("Preview in Discover"),
            [this, character_id] {
                if (preview_in_discover) {
                    preview_in_discover(character_id);
                }
            },
            false, secondary());
        preview->setObjectName(QStringLiteral("detail_preview_button"));
        publish_row->addWidget(preview);
    }
    publish_row->addStretch(1);
    QVariantMap delete_look = secondary();
    delete_look.insert(QStringLiteral("fg"), color("muted"));
    RoundedButton* remove = button(
        publishing, QStringLiteral("Delete Character"),
        [this, character_id] { delete_character_from_detail(character_id); }, false, delete_look);
    remove->setObjectName(QStringLiteral("detail_delete_button"));
    publish_row->addWidget(remove);
    publishing_column->addLayout(publish_row);
    rows->addWidget(publishing);
    rows->addStretch(1);

    // The id is recorded with the page name, since the name alone does not tell which character
    // was open.
    frame_.record_navigation(QStringLiteral("show_character_detail"), {character_id});
}

// ---------------------------------------------------------------------------------------------
// Actions

void CharactersPage::duplicate_character_action(const QString& character_id) {
    // Copied to a local so that the worker captures the store handle and not the page.
    auto store = characters_;
    const std::string id = character_id.toStdString();
    run_in_background<std::optional<QString>>(
        this,
        [store, id]() -> std::optional<QString> {
            try {
                if (auto copy = store->duplicate_character(id)) {
                    // Only the id is returned. show_character_detail reads the copy from the store
                    // again, so no record needs to cross over.
                    return qs(value_text(record_field(*copy, "id")));
                }
            } catch (const std::exception&) {
            }
            // Reached when the store made no copy and when it threw. The completion then leaves
            // the current page as it is.
            return std::nullopt;
        },
        [this](std::optional<QString> copy_id) {
            if (copy_id) {
                show_character_detail(*copy_id);
            }
        });
}

// The order matters: read the record, ask, run before_delete, trash the character, show the list
// and then offer the undo. The record read at the start is kept because a failed deletion needs it
// for the hook.
void CharactersPage::delete_character_from_detail(const QString& character_id) {
    std::optional<config::Json> character;
    try {
        character = characters_->get_character(character_id.toStdString());
    } catch (const std::exception&) {
    }
    if (!character) {
        return;
    }
    QString name = qs(value_text(record_field(*character, "name")));
    if (name.isEmpty()) {
        name = QStringLiteral("this character");
    }
    if (!dialogs::ask_yes_no(frame_.window(), QStringLiteral("Delete character"),
                             QStringLiteral("Delete %1?").arg(name))) {
        return;
    }
    // Runs while the character is still in the library and returns the function that reverses its
    // work. With no hook set, undo_hook is empty, so each use below tests it first.
    const UndoDelete undo_hook = before_delete ? before_delete(character_id) : UndoDelete();
    try {
        characters_->trash_character(character_id.toStdString());
    } catch (const std::exception& error) {
        if (undo_hook) {
            undo_hook(*character);  // still there: what went with it comes back
        }
        dialogs::show_error(frame_.window(), QStringLiteral("Delete failed"),
                            error_text(error, "The character could not be deleted."));
        return;
    }
    show_characters_page();
    // The undo bar needs a window to appear in. Without one the deletion stands and no undo is
    // offered.
    if (frame_.window() == nullptr) {
        return;
    }
    // The offer can outlive the page. Restoring works through the captured store and the hook
    // alone; self is needed only for the error dialog and for showing the list again.
    QPointer<CharactersPage> self(this);
    auto store = characters_;
    const std::string id = character_id.toStdString();
    UndoBar::offer(
        frame_.window(), QStringLiteral("Deleted \"%1\".").arg(name), [self, store, id, undo_hook] {
            std::optional<config::Json> restored;
            try {
                // The character comes back first and the hook second, because the hook is given
                // the restored record. If the restore throws, the hook does not run; if it returns
                // nothing, the hook is skipped but the list is still refreshed.
                restored = store->restore_character(id);
            } catch (const std::exception& error) {
                if (self) {
                    dialogs::show_error(self->frame_.window(), QStringLiteral("Undo failed"),
                                        error_text(error, "The character could not be restored."));
                }
                return;
            }
            if (restored && undo_hook) {
                undo_hook(*restored);
            }
            if (self) {
                self->show_characters_page();
            }
        });
}

// Asks for the destination on the UI loop, then converts the picture and writes the file in the
// background. An unknown or unreadable character, or a cancelled dialog, ends the action without a
// message.
void CharactersPage::export_character_action(const QString& character_id,
                                             store::CharacterFileFormat format) {
    std::optional<config::Json> character;
    try {
        character = characters_->get_character(character_id.toStdString());
    } catch (const std::exception&) {
    }
    if (!character) {
        return;
    }
    const bool package = format == store::CharacterFileFormat::Package;
    const QString suggested = qs(store::suggested_export_file_name(*character, format));
    const QString path =
        dialogs::get_save_file_name(frame_.window(),
                                    package ? QStringLiteral("Export Quellor Character")
                                            : QStringLiteral("Export Character Card"),
                                    suggested, filter_text(store::export_file_filters(format)));
    if (path.isEmpty()) {
        return;
    }
    auto store = characters_;
    const std::string id = character_id.toStdString();
    const std::filesystem::path destination = config::path_from_text(path.toStdString());
    run_in_background<PackageResult>(
        this,
        [store, id, format, destination, record = *character] {
            PackageResult result;
            try {
                // Stays unset for a package, for a portrait that needs no conversion, and when the
                // picture cannot be loaded or encoded. In each case the export still goes on, and
                // the writer is told that no converted picture was supplied.
                std::optional<std::string> portrait_png;
                if (format != store::CharacterFileFormat::Package &&
                    store::portrait_needs_png_conversion(*store, record)) {
                    // The card's picture must be a PNG; other formats are converted here.
                    if (const auto source = store->avatar_path(record)) {
                        // QImage may be used outside the UI thread, which QPixmap in general may
                        // not, so the conversion can stay in the worker.
                        const QImage image(qs_path(*source));
                        QByteArray bytes;
                        QBuffer buffer(&bytes);
                        if (!image.isNull() && buffer.open(QIODevice::WriteOnly) &&
                            image.save(&buffer, "PNG")) {
                            portrait_png = bytes.toStdString();
                        }
                    }
                }
                // The message shows the path returned by the writer and not the one picked in the
                // dialog, so the user sees where the file really went.
                result.text = qs_path(
                    store::export_character_file(*store, id, format, destination, portrait_png));
                result.ok = true;
            } catch (const std::exception& error) {
                result.text = error_text(error, "The file could not be written.");
            }
            return result;
        },
        [this](PackageResult result) {
            if (result.ok) {
                dialogs::show_info(frame_.window(), QStringLiteral("Character exported"),
                                   QStringLiteral("Saved to:\n%1").arg(result.text));
            } else {
                dialogs::show_error(frame_.window(), QStringLiteral("Export failed"), result.text);
            }
        });
}

void CharactersPage::import_character_package_action() {
    // The chosen file is imported and compared with the library in one background step. The
    // completion then takes one of three ways: an error dialog, the question about a repeated
    // character, or finish_import.
    const QString path =
        dialogs::get_open_file_name(frame_.window(), QStringLiteral("Import Quellor Character"),
                                    filter_text(store::IMPORT_FILE_FILTERS));
    if (path.isEmpty()) {
        return;
    }
    auto store = characters_;
    const std::filesystem::path source = config::path_from_text(path.toStdString());
    run_in_background<PackageResult>(
        this,
        [store, source] {
            PackageResult result;
            try {
                // The import comes first and the comparison second, because the comparison needs
                // the imported record. By then the record is in the store, which is why declining
                // the copy later means deleting it again.
                result.record = store::import_character_file(*store, source);
                result.ok = true;
                result.existing = store::same_character_in_library(*store, result.record);
                if (result.existing) {
                    // Worked out in the worker because it consults the store; the question dialog
                    // can then show the name without another read.
                    result.copy_name = qs(
                        store::copy_name(*store, value_text(record_field(result.record, "name"))));
                }
            } catch (const std::exception& error) {
                result.text = error_text(error, "The file could not be read.");
            }
            return result;
        },
        [this](PackageResult result) {
            if (!result.ok) {
                dialogs::show_error(frame_.window(), QStringLiteral("Import failed"), result.text);
                return;
            }
            if (result.existing) {
                resolve_repeated_import(result.record, *result.existing, result.copy_name);
                return;
            }
            finish_import(result.record);
        });
}

// The shared ending of a first import and of an imported copy. The detail page is opened by id, so
// the record must already be saved when this is called.
void CharactersPage::finish_import(const config::Json& record) {
    QString name = qs(value_text(record_field(record, "name")));
    if (name.isEmpty()) {
        name = QStringLiteral("Character");
    }
    dialogs::show_info(frame_.window(), QStringLiteral("Character imported"),
                       QStringLiteral("%1 was added to your Characters.").arg(name));
    show_character_detail(qs(value_text(record_field(record, "id"))));
}

// Settles what becomes of a record that has been imported but repeats one in the library. Choice 1
// saves it under the new name, 0 removes it and opens the existing character, and any other value
// removes it and stays on the current page.
void CharactersPage::resolve_repeated_import(const config::Json& imported,
                                             const config::Json& existing,
                                             const QString& copy_name) {
    QString name = qs(value_text(record_field(existing, "name")));
    if (name.isEmpty()) {
        name = QStringLiteral("This character");
    }
    // Both values go into one arg call, which fills the two markers in a single pass. With chained
    // calls, a character named "A %2" would have the "%2" in its own name replaced by the copy
    // name.
    const int choice = dialogs::ask_choice(
        frame_.window(), QStringLiteral("Already in your library"),
        QStringLiteral("%1 is already in your Characters.\n\nOpen the one you have, or import "
                       "a copy named \"%2\"?")
            .arg(name, copy_name),
        {QStringLiteral("Open Existing"), QStringLiteral("Import Copy")});
    auto store = characters_;
    if (choice == 1) {
        // The parameter belongs to the caller's result, so the worker gets its own record. Only
        // the name changes: the copy keeps the imported record's id.
        config::Json copy = imported;
        copy["name"] = copy_name.toStdString();
        run_in_background<PackageResult>(
            this,
            [store, copy] {
                PackageResult result;
                try {
                    result.record = store->save_character(copy);
                    result.ok = true;
                } catch (const std::exception& error) {
                    result.text = error_text(error, "The copy could not be saved.");
                }
                return result;
            },
            [this](PackageResult result) {
                if (!result.ok) {
                    dialogs::show_error(frame_.window(), QStringLiteral("Import failed"),
                                        result.text);
                    return;
                }
                // Uses the record returned by the store and not the one sent to it, so the message
                // and the page follow what was saved.
                finish_import(result.record);
            });
        return;
    }
    // The repeat goes again; the library keeps the character it had.
    const std::string repeat_id = value_text(record_field(imported, "id"));
    // Taken out as strings now, because both records belong to the completion that called this
    // function and are gone before the worker finishes.
    const QString existing_id = qs(value_text(record_field(existing, "id")));
    const bool open_existing = choice == 0;
    run_in_background<bool>(
        this,
        [store, repeat_id] {
            try {
                return store->delete_character(repeat_id);
            } catch (const std::exception&) {
                return false;
            }
        },
        [this, existing_id, open_existing](bool) {
            // The result of the deletion is not consulted: the existing character opens whether or
            // not the repeat could be removed. The page opens only after the attempt has ended.
            if (open_existing) {
                show_character_detail(existing_id);
            }
        });
}

}  // namespace quellor::ui
