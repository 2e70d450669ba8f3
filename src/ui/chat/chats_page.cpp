/*
 * Draws the saved conversations as cards, searches their messages, and opens, trashes, exports and
 * imports them. The widgets are built anew on each visit, while the search, opening and import
 * state stays in the controller, so refresh_conversation_list() and a finished search first check
 * that the list still exists. One list area serves two views: the cards and the search hits
 * replace each other in it, and the remembered query tells which is shown. Store searches,
 * imports, bulk restores and exports run on a worker and come back through a completion callback
 * that touches the widgets.
 */
#include "ui/chat/chats_page.h"

#include <filesystem>
#include <memory>
#include <utility>

#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/shell/app_context.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "chat/chat_setup.h"
#include "chat/record_text.h"
#include "config/clock.h"
#include "config/path_text.h"
#include "config/text.h"
#include "config/user_error.h"
#include "migration/importer.h"
#include "store/trash.h"
#include "ui/widgets/background_task.h"
#include "ui/chat/chat_page.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"
#include "ui/chat/transcript_view.h"
#include "ui/widgets/ui_callback_gate.h"
#include "ui/widgets/undo_bar.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

namespace {

using chat::record_field;
using chat::value_text;

// Typing pauses this long before the search runs, so each key press does not start one.
constexpr int kSearchPauseMs = 150;

// A hit's excerpt as rich text with the matched words marked, and as plain text.
struct SnippetText {
    // HTML for a rich-text label: the excerpt's own characters are escaped, so the highlight spans
    // are the only markup in it.
    QString rich;
    // The same words without marks or markup, used for accessible names, where tags would be read
    // out as text.
    QString plain;
};

// Collects characters into a run and closes the run at each mark, since a run has a single style.
// For "a ", start mark, "b&c", end mark, " d" the rich text is "a ", then a styled span holding
// "b&amp;c", then " d", while the plain text is "a b&c d". An empty snippet gives two empty
// strings.
SnippetText snippet_text(const std::string& snippet) {
    SnippetText out;
    QString run;
    bool marked = false;
    const QString mark_style =
        QStringLiteral("<span style=\"background-color: %1; color: %2; font-weight: 600;\">")
            .arg(color("accent_soft").name(), color("text").name());
    // Escaping is done per run, before the span is put around it; escaping the joined result
    // instead would turn the spans into visible text.
    const auto flush = [&] {
        const QString escaped = run.toHtmlEscaped();
        out.rich += marked ? mark_style + escaped + QStringLiteral("</span>") : escaped;
        out.plain += run;
        run.clear();
    };
    for (const QChar c : QString::fromStdString(snippet)) {
        if (c == QLatin1Char(store::SEARCH_MARK_START) ||
            c == QLatin1Char(store::SEARCH_MARK_END)) {
            // The run collected so far belongs to the old style, so it must be flushed before the
            // flag changes. The mark characters themselves reach neither output.
            flush();
            marked = c == QLatin1Char(store::SEARCH_MARK_START);
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) {
            // Line breaks and tabs become single spaces one for one, so an excerpt from a
            // multi-line message reads as running text.
            run += QLatin1Char(' ');
        } else {
            run += c;
        }
    }
    // Text after the last mark, or a whole snippet without marks, is still in the run and would be
    // lost without this.
    flush();
    return out;
}

}  // namespace

// The controller has no QObject parent, so whoever creates it also owns it. The gate is made here,
// once, because imports may report progress across several visits to the page.
ChatsPage::ChatsPage(const ChatsPageContext& context)
    : QObject(nullptr),
      frame_(context.frame),
      navigator_(context.navigator),
      stores_(context.stores),
      chat_page_(context.chat_page),
      gate_(std::make_shared<UiCallbackGate>(this)) {
    search_timer_ = new QTimer(this);
    // Single shot together with start() on every edit makes a debounce: a running timer starts
    // over, so keys pressed 100 ms apart keep pushing the search back and it runs once, 150 ms
    // after the last.
    search_timer_->setSingleShot(true);
    search_timer_->setInterval(kSearchPauseMs);
    connect(search_timer_, &QTimer::timeout, this, &ChatsPage::run_search);
}

ChatsPage::~ChatsPage() {
    // An import still running finds the gate closed and drops its progress.
    gate_->close();
}

// Both widgets are required because the render methods write to the list and to the count label
// without testing them separately.
bool ChatsPage::list_shown() const {
    return chats_list_host != nullptr && chats_count_label != nullptr;
}

// Builds the page from top to bottom and fills the list last. It refuses while a reply is running,
// before the frame is asked for a new page, so the chat on screen is left as it was.
void ChatsPage::show_chats_page() {
    if (chat_page_.generating()) {
        dialogs::show_info(frame_.window(), QStringLiteral("Response in progress"),
                           QStringLiteral("Wait for the response to finish, or press Stop before "
                                          "leaving this chat."));
        return;
    }
    QWidget* host = frame_.prepare_app_page(QStringLiteral("Chats"));
    QWidget* inner = make_scrollable_page(host);
    inner->setObjectName(QStringLiteral("chats_page"));
    // The cast relies on make_scrollable_page() giving its inner widget a vertical box layout; a
    // different layout there would make this pointer invalid.
    auto* column = static_cast<QVBoxLayout*>(inner->layout());

    auto* header = new QWidget(inner);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(28, 26, 28, 12);
    auto* titles = new QWidget(header);
    auto* title_column = new QVBoxLayout(titles);
    title_column->setContentsMargins(0, 0, 0, 0);
    title_column->setSpacing(4);
    QLabel* title =
        label(titles, QStringLiteral("Chats"), {{QStringLiteral("font"), ui_font(22, true)}});
    title->setObjectName(QStringLiteral("page_title"));
    title_column->addWidget(title);
    title_column->addWidget(
        label(titles, QStringLiteral("Continue a saved conversation or start a new one."),
              {{QStringLiteral("fg"), color("muted")}}));
    header_row->addWidget(titles, 1);
    RoundedButton* import_button = button(
        header, QStringLiteral("Import from SillyTavern\u2026"),
        [this] { import_from_sillytavern(); }, false);
    import_button->setObjectName(QStringLiteral("chats_import_button"));
    // Stored before build_import_row() runs below, because that ends in show_import_progress(),
    // which has to disable this new button when an import from an earlier visit is still going.
    chats_import_button = import_button;
    header_row->addWidget(import_button, 0, Qt::AlignVCenter);
    header_row->addSpacing(8);
    RoundedButton* new_chat = button(
        header, QStringLiteral("+ New Chat"), [this] { chat_page_.start_new_chat(); }, true);
    new_chat->setObjectName(QStringLiteral("chats_new_chat_button"));
    header_row->addWidget(new_chat, 0, Qt::AlignVCenter);
    column->addWidget(header);
    column->addWidget(build_import_row(inner));

    auto* search_row = new QWidget(inner);
    auto* search_layout = new QHBoxLayout(search_row);
    search_layout->setContentsMargins(28, 0, 28, 10);
    auto* search = new QLineEdit(search_row);
    search->setObjectName(QStringLiteral("chats_search_field"));
    search->setPlaceholderText(QStringLiteral("Search messages in all chats"));
    search->setAccessibleName(QStringLiteral("Search chats"));
    search->setClearButtonEnabled(true);
    search->setFont(ui_font(10));
    search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px "
                                         "solid %3; padding: 7px 10px; "
                                         "selection-background-color: %4; }")
                              .arg(color("input").name(), color("text").name(),
                                   color("border").name(), color("selected").name()));
    // Each edit only restarts the pause timer; the query is read from the field when the timer
    // fires, so run_search() sees the latest text.
    connect(search, &QLineEdit::textChanged, this, [this] { search_timer_->start(); });
    // Sends the field's key presses through eventFilter(), which handles Escape, Enter and Down.
    search->installEventFilter(this);
    search_layout->addWidget(search);
    column->addWidget(search_row);
    chats_search_field = search;
    // The new field starts empty, so the query and hit count remembered from the last visit must
    // go too; otherwise the page would count as showing results that no field text explains.
    shown_query_.clear();
    shown_hits_ = 0;

    auto* section = new QWidget(inner);
    auto* section_row = new QHBoxLayout(section);
    section_row->setContentsMargins(28, 6, 28, 4);
    QLabel* section_label = label(
        section, QStringLiteral("SAVED CONVERSATIONS"),
        {{QStringLiteral("font"), ui_font(8, true)}, {QStringLiteral("fg"), color("muted2")}});
    section_label->setObjectName(QStringLiteral("chats_section_label"));
    section_row->addWidget(section_label);
    chats_section_label = section_label;
    section_row->addStretch(1);
    QLabel* count =
        label(section, {},
              {{QStringLiteral("font"), ui_font(8)}, {QStringLiteral("fg"), color("muted2")}});
    count->setObjectName(QStringLiteral("chats_count_label"));
    section_row->addWidget(count);
    column->addWidget(section);

    auto* list = new QWidget(inner);
    list->setObjectName(QStringLiteral("chats_list_host"));
    auto* list_column = new QVBoxLayout(list);
    list_column->setContentsMargins(28, 0, 28, 28);
    list_column->setSpacing(0);
    column->addWidget(list);
    // Both pointers have to be set before the refresh below, which returns without drawing
    // anything while list_shown() is false.
    chats_count_label = count;
    chats_list_host = list;

    refresh_conversation_list();
    frame_.record_navigation(QStringLiteral("show_chats_page"));
}

// While search results are shown the search is run again instead of drawing the cards, so deleting
// or importing something does not throw the user out of the results. Does nothing when the list is
// not on screen.
void ChatsPage::refresh_conversation_list() {
    if (!list_shown()) {
        return;
    }
    if (showing_search_results()) {
        run_search();
        return;
    }
    _render_chats_page_list(stores_.conversations->list_conversations());
}

// Reads the field and either starts a worker search or, for blank text, goes back to the cards.
// The timer, the Enter and Escape keys and refresh_conversation_list() all come through here.
void ChatsPage::run_search() {
    // When a key press or a refresh calls this before the pause is over, the pending timeout would
    // start the same search a second time.
    search_timer_->stop();
    if (!list_shown() || chats_search_field == nullptr) {
        return;
    }
    const std::string query = config::trim(chats_search_field->text().toStdString());
    // Raised before the blank check so that clearing the field also outdates a search still
    // running. If search 4 is on the worker and the field is emptied, the serial becomes 5 and the
    // answer carrying 4 is dropped instead of covering the cards.
    const int serial = ++search_serial_;
    if (query.empty()) {
        // The cards are redrawn only when results had replaced them; blank text typed over the
        // normal list leaves it untouched.
        if (showing_search_results()) {
            shown_query_.clear();
            shown_hits_ = 0;
            if (chats_section_label != nullptr) {
                chats_section_label->setText(QStringLiteral("SAVED CONVERSATIONS"));
            }
            _render_chats_page_list(stores_.conversations->list_conversations());
        }
        return;
    }
    // The worker keeps its own handle on the store; the answer is dropped when the list has
    // been replaced meanwhile or a newer search has started.
    const auto store = stores_.conversations;
    // The store gets the text as typed; the trimmed query serves the blank test and the wording of
    // the results.
    const std::string text = chats_search_field->text().toStdString();
    using Result = std::optional<std::vector<store::SearchHit>>;
    run_in_background<Result>(
        chats_list_host,
        [store, text]() -> Result {
            try {
                return store->search_messages(text);
            } catch (const std::exception&) {
                // An empty optional means the search itself failed, which the callback must tell
                // apart from a search that ran and found nothing.
                return std::nullopt;
            }
        },
        [this, serial, query](Result hits) {
            if (serial != search_serial_ || !list_shown()) {
                return;
            }
            // Rendering comes first because it writes its own count, "0 messages" for a failed
            // search; the message below then replaces that count.
            render_search_results(query, hits.value_or(std::vector<store::SearchHit>{}));
            if (!hits) {
                chats_count_label->setText(QStringLiteral("Search is not available right now."));
            }
        });
}

// Replaces whatever the list holds with one row per hit. The caller must have checked
// list_shown(), as the list and count label are used here without a test.
void ChatsPage::render_search_results(const std::string& query,
                                      const std::vector<store::SearchHit>& hits) {
    // Remembering the query is what marks the list as showing results, so a later refresh searches
    // again rather than drawing the cards.
    shown_query_ = query;
    shown_hits_ = hits.size();
    QWidget* list = chats_list_host;
    clear_children(list);
    auto* column = static_cast<QVBoxLayout*>(list->layout());
    if (chats_section_label != nullptr) {
        chats_section_label->setText(QStringLiteral("SEARCH RESULTS"));
    }
    chats_count_label->setText(hits.size() == 1 ? QStringLiteral("1 message")
                                                : QStringLiteral("%1 messages").arg(hits.size()));
    if (hits.empty()) {
        QLabel* none =
            label(list, QStringLiteral("No messages match \u201c%1\u201d.").arg(qs(query)),
                  {{QStringLiteral("fg"), color("muted")},
                   {QStringLiteral("anchor"), QStringLiteral("w")}});
        none->setObjectName(QStringLiteral("chats_search_empty"));
        column->addSpacing(6);
        column->addWidget(none);
        return;
    }
    for (const store::SearchHit& hit : hits) {
        column->addWidget(build_search_result(list, hit));
    }
}

QWidget* ChatsPage::build_search_result(QWidget* parent, const store::SearchHit& hit) {
    auto* outer = new QWidget(parent);
    auto* outer_layout = new QVBoxLayout(outer);
    outer_layout->setContentsMargins(0, 4, 0, 4);
    // The id and message number are copied for the click handler: the hit belongs to a vector that
    // is gone once the search callback returns, while the card stays on screen.
    const std::string conversation_id = hit.conversation_id;
    const std::int64_t message_id = hit.message_id;
    auto* card = new ClickableFrame(outer, [this, conversation_id, message_id] {
        open_conversation_at(conversation_id, message_id);
    });
    // This name has two users besides the style sheet's selector: eventFilter() finds the result
    // to focus by it. Changing it means changing all three places.
    card->setObjectName(QStringLiteral("search_result"));
    card->setProperty("conversation_id", qs(conversation_id));
    card->setProperty("message_id", static_cast<qlonglong>(message_id));
    card->setCursor(Qt::PointingHandCursor);
    card->setStyleSheet(QStringLiteral("QFrame#search_result { background: %1; border: 1px "
                                       "solid %2; }")
                            .arg(color("panel").name(), color("border").name()));
    outer_layout->addWidget(card);
    auto* card_column = new QVBoxLayout(card);
    card_column->setContentsMargins(18, 10, 18, 10);
    card_column->setSpacing(4);
    const QString title = qs(hit.title.empty() ? std::string("Untitled conversation") : hit.title);
    QLabel* title_label = label(card, title,
                                {{QStringLiteral("font"), ui_font(10, true)},
                                 {QStringLiteral("anchor"), QStringLiteral("w")}});
    title_label->setObjectName(QStringLiteral("search_result_title"));
    card_column->addWidget(title_label);
    const SnippetText snippet = snippet_text(hit.snippet);
    auto* excerpt = new QLabel(card);
    excerpt->setObjectName(QStringLiteral("search_result_snippet"));
    // Set outright because QLabel otherwise guesses from the text whether it is HTML, and an
    // excerpt with escapes but no span could then show "&amp;" literally.
    excerpt->setTextFormat(Qt::RichText);
    excerpt->setText(snippet.rich);
    excerpt->setWordWrap(true);
    excerpt->setFont(ui_font(9));
    excerpt->setStyleSheet(QStringLiteral("color: %1;").arg(color("muted").name()));
    excerpt->setAccessibleName(snippet.plain);
    card_column->addWidget(excerpt);
    // Every role other than "user" is described as a reply.
    const QString who = hit.role == "user" ? QStringLiteral("You") : QStringLiteral("Reply");
    card->setAccessibleName(title + QStringLiteral(": ") + snippet.plain);
    card->setAccessibleDescription(who + QStringLiteral(" \u00b7 message %1").arg(hit.sort_order));
    return outer;
}

// Adds keyboard handling to the search field. Returning true consumes the key; everything not
// handled goes on to the field as usual.
bool ChatsPage::eventFilter(QObject* watched, QEvent* event) {
    // The event type first: the field also sends events while it is being destroyed, when it
    // is no longer a QLineEdit to compare with.
    if (event->type() == QEvent::KeyPress && watched == chats_search_field) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Escape is taken only while there is text to clear. On an empty field it passes through,
        // so it keeps whatever meaning it has elsewhere in the window.
        if (key->key() == Qt::Key_Escape && !chats_search_field->text().isEmpty()) {
            chats_search_field->clear();
            // clear() has just restarted the pause timer through textChanged; calling the search
            // directly brings the cards back at once and stops that timer.
            run_search();
            return true;
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
             key->key() == Qt::Key_Down) &&
            list_shown()) {
            // Straight to the first result (searching first if typing has not paused yet).
            if (search_timer_->isActive()) {
                run_search();
            }
            // With no result row in the list, for example while the cards are shown, nothing is
            // focused and the key goes on to the field.
            if (auto* first =
                    chats_list_host->findChild<ClickableFrame*>(QStringLiteral("search_result"))) {
                first->setFocus(Qt::TabFocusReason);
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

// Draws one card per conversation in the order given, or a box inviting the user to start a chat
// when there are none. The section heading is not touched here; run_search() resets it when
// leaving the results.
void ChatsPage::_render_chats_page_list(const std::vector<config::Json>& conversations) {
    if (!list_shown()) {
        return;
    }
    QWidget* list = chats_list_host;
    clear_children(list);
    // Valid because show_chats_page() gives the list host a QVBoxLayout; keep the two in step.
    auto* column = static_cast<QVBoxLayout*>(list->layout());
    chats_count_label->setText(qs(chat::conversation_count_text(conversations.size())));
    if (conversations.empty()) {
        auto* box = new QFrame(list);
        box->setObjectName(QStringLiteral("chats_empty_box"));
        box->setStyleSheet(QStringLiteral("QFrame#chats_empty_box { background: %1; border: 1px "
                                          "solid %2; }")
                               .arg(color("panel").name(), color("border").name()));
        auto* box_column = new QVBoxLayout(box);
        box_column->setContentsMargins(24, 24, 24, 24);
        box_column->setSpacing(0);
        box_column->addWidget(label(box, QStringLiteral("No saved conversations yet."),
                                    {{QStringLiteral("font"), ui_font(15, true)}}));
        box_column->addSpacing(6);
        box_column->addWidget(label(
            box, QStringLiteral("Start a chat and it will appear here after your first message."),
            {{QStringLiteral("fg"), color("muted")}}));
        box_column->addSpacing(14);
        RoundedButton* start = button(
            box, QStringLiteral("Start New Chat"), [this] { chat_page_.start_new_chat(); }, true);
        start->setObjectName(QStringLiteral("chats_start_new_chat_button"));
        box_column->addWidget(start, 0, Qt::AlignLeft);
        column->addSpacing(6);
        column->addWidget(box);
        return;
    }
    for (const config::Json& row : conversations) {
        column->addWidget(build_card(list, row));
    }
}

// Builds one card with portrait, title, details line and buttons. The handlers capture the id and
// title by value, as the row they come from does not outlive the render.
QWidget* ChatsPage::build_card(QWidget* parent, const config::Json& row) {
    const std::string id = value_text(record_field(row, "id"));
    // With no conversation open the optional is empty and equals no id, so no card is marked as
    // current.
    const bool current = chat_page_.state().current_conversation_id == id;
    auto* outer = new QWidget(parent);
    auto* outer_layout = new QVBoxLayout(outer);
    outer_layout->setContentsMargins(0, 5, 0, 5);
    auto* card = new ClickableFrame(outer, [this, id] { open_saved_conversation(id); });
    card->setObjectName(QStringLiteral("conversation_card"));
    card->setProperty("conversation_id", qs(id));
    card->setProperty("current", current);
    card->setCursor(Qt::PointingHandCursor);
    card->setStyleSheet(
        QStringLiteral("QFrame#conversation_card { background: %1; border: 1px "
                       "solid %2; }")
            .arg(color("panel").name(), color(current ? "accent" : "border").name()));
    outer_layout->addWidget(card);
    auto* row_layout = new QHBoxLayout(card);
    row_layout->setContentsMargins(18, 14, 18, 14);
    row_layout->setSpacing(0);

    const chat::CardPortrait portrait =
        chat::conversation_card_portrait_info(row, *stores_.characters);
    row_layout->addWidget(
        portrait_widget(card, portrait.path ? qs(portrait.path->string()) : QString(), 46, 60,
                        initials_of(qs(portrait.name), qs(portrait.fallback_initials)),
                        color("panel2")),
        0, Qt::AlignVCenter);
    row_layout->addSpacing(14);

    auto* texts = new QWidget(card);
    auto* text_column = new QVBoxLayout(texts);
    text_column->setContentsMargins(0, 0, 0, 0);
    text_column->setSpacing(5);
    auto* title_line = new QWidget(texts);
    auto* title_row = new QHBoxLayout(title_line);
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(8);
    // This fallback is for display and accessible names only; the export button below takes the
    // stored title separately.
    const std::string title_text = chat::field_or(row, "title", "Untitled conversation");
    QLabel* title = label(title_line, qs(title_text),
                          {{QStringLiteral("font"), ui_font(12, true)},
                           {QStringLiteral("wraplength"), 700},
                           {QStringLiteral("anchor"), QStringLiteral("w")}});
    title->setObjectName(QStringLiteral("conversation_card_title"));
    title_row->addWidget(title);
    if (current) {
        QLabel* badge = label(title_line, QStringLiteral("CURRENT"),
                              {{QStringLiteral("font"), ui_font(7, true)},
                               {QStringLiteral("fg"), color("accent")},
                               {QStringLiteral("bg"), color("accent_soft")}});
        badge->setObjectName(QStringLiteral("conversation_card_badge"));
        badge->setContentsMargins(6, 2, 6, 2);
        title_row->addWidget(badge, 0, Qt::AlignVCenter);
    }
    title_row->addStretch(1);
    text_column->addWidget(title_line);
    const std::string meta_text =
        chat::conversation_meta_line(chat::conversation_card_identity(row, *stores_.characters),
                                     _conversation_updated_label(record_field(row, "updated_at")));
    QLabel* meta = label(texts, qs(meta_text),
                         {{QStringLiteral("font"), ui_font(9)},
                          {QStringLiteral("fg"), color("muted")},
                          {QStringLiteral("anchor"), QStringLiteral("w")}});
    meta->setObjectName(QStringLiteral("conversation_card_meta"));
    text_column->addWidget(meta);
    row_layout->addWidget(texts, 1);
    row_layout->addSpacing(16);

    RoundedButton* open =
        button(card, QStringLiteral("Open"), [this, id] { open_saved_conversation(id); }, false,
               {{QStringLiteral("bg"), color("panel2")},
                {QStringLiteral("font"), ui_font(9)},
                {QStringLiteral("padx"), 12},
                {QStringLiteral("pady"), 5}});
    open->setObjectName(QStringLiteral("conversation_open_button"));
    open->setAccessibleName(QStringLiteral("Open ") + qs(title_text));
    RoundedButton* remove =
        button(card, QStringLiteral("\u2715"), [this, id] { delete_saved_conversation(id); }, false,
               {{QStringLiteral("bg"), color("panel")},
                {QStringLiteral("fg"), color("muted2")},
                {QStringLiteral("activebackground"), color("danger")},
                {QStringLiteral("activeforeground"), color("white")},
                {QStringLiteral("font"), symbol_font(10)},
                {QStringLiteral("padx"), 9},
                {QStringLiteral("pady"), 5}});
    remove->setObjectName(QStringLiteral("conversation_delete_button"));
    remove->setAccessibleName(QStringLiteral("Delete ") + qs(title_text));
    // An untitled conversation passes an empty title here, not "Untitled conversation", so the
    // export can word its question as "this conversation" and the placeholder does not end up in
    // the suggested file name.
    RoundedButton* export_button =
        button(card, QStringLiteral("Export"),
               [this, id, stored_title = chat::field_or(row, "title", "")] {
                   export_saved_conversation(id, stored_title);
               },
               false,
               {{QStringLiteral("bg"), color("panel2")},
                {QStringLiteral("font"), ui_font(9)},
                {QStringLiteral("padx"), 12},
                {QStringLiteral("pady"), 5}});
    export_button->setObjectName(QStringLiteral("conversation_export_button"));
    export_button->setAccessibleName(QStringLiteral("Export ") + qs(title_text));
    row_layout->addWidget(open, 0, Qt::AlignVCenter);
    row_layout->addSpacing(6);
    row_layout->addWidget(export_button, 0, Qt::AlignVCenter);
    row_layout->addSpacing(6);
    row_layout->addWidget(remove, 0, Qt::AlignVCenter);
    card->setAccessibleName(qs(title_text + "  \u00b7  " + meta_text));
    return outer;
}

// Worked out against the clock at the moment of drawing, so the text on a card stays as it is
// until the list is drawn again.
std::string ChatsPage::_conversation_updated_label(const config::Json& value) const {
    return chat::conversation_updated_label(value, config::now());
}

// Opens without a message to reveal: any negative number means that, and -1 is passed. Message id
// 0 would count as a real target.
void ChatsPage::open_saved_conversation(const std::string& conversation_id) {
    opening_message_id_.reset();
    open_conversation_at(conversation_id, -1);
}

// Opens the chat page for a conversation in two steps: it shows the page now, then loads the
// conversation again from the event loop and places the focus. The target waits in two members
// between the steps, and a newer request overwrites both.
void ChatsPage::open_conversation_at(const std::string& conversation_id, std::int64_t message_id) {
    if (chat_page_.generating()) {
        dialogs::show_info(frame_.window(), QStringLiteral("Response in progress"),
                           QStringLiteral("Wait for the current response to finish before "
                                          "switching chats."));
        return;
    }
    // The card or hit may be older than the store, for instance when the conversation was trashed
    // after the list was drawn. Refreshing removes the stale row, and no pending target is
    // recorded.
    if (!stores_.conversations->get_conversation(conversation_id)) {
        refresh_conversation_list();
        return;
    }
    opening_conversation_id_ = conversation_id;
    if (message_id >= 0) {
        opening_message_id_ = message_id;
    } else {
        opening_message_id_.reset();
    }
    chat_page_.show_main_app({{QStringLiteral("conversation_id"), qs(conversation_id)}});
    // Once the new page has settled, show the conversation again as it now stands.
    QTimer::singleShot(0, this, [this, conversation_id] {
        // Only the newest request continues. If A and then B are opened before the timers fire,
        // A's timer finds B's id and stops; if A is opened twice, the first timer clears the id
        // and the second finds no match.
        if (opening_conversation_id_ != conversation_id) {
            return;
        }
        opening_conversation_id_.clear();
        // Takes the target and empties the member in one step, before the early returns below, so
        // a message id cannot linger and be applied to a later opening.
        const auto reveal = std::exchange(opening_message_id_, std::nullopt);
        // Other events may have run since the click, so a started reply, a vanished conversation
        // and a replaced page are each checked again before loading.
        if (chat_page_.generating()) {
            return;
        }
        if (!stores_.conversations->get_conversation(conversation_id)) {
            refresh_conversation_list();
            return;
        }
        if (chat_page_.page_shown()) {
            chat_page_.load_conversation(conversation_id);
            // A search hit scrolls to its message and gives the transcript the keyboard focus; a
            // plain opening puts the focus in the composer, ready for typing.
            if (reveal && chat_page_.chat != nullptr) {
                chat_page_.chat->scroll_to_message(*reveal);
                chat_page_.chat->setFocus(Qt::OtherFocusReason);
            } else {
                chat_page_.focus_composer();
            }
        }
    });
}

// Moves a conversation to the Trash after a confirmation and offers an undo. The conversation is
// fetched first, both to find stale cards and to name it in the question.
void ChatsPage::delete_saved_conversation(const std::string& conversation_id) {
    if (chat_page_.generating()) {
        return;
    }
    const auto conversation = stores_.conversations->get_conversation(conversation_id);
    if (!conversation) {
        refresh_conversation_list();
        return;
    }
    const std::string title = chat::field_or(*conversation, "title", "this conversation");
    // The keep time's bare count is printed before the word "days", so the sentence is right only
    // while TRASH_KEEP_TIME is a duration counted in days.
    const std::string question = "Delete \"" + title +
                                 "\"?\n\nIt moves to the Trash, where it stays for " +
                                 std::to_string(store::TRASH_KEEP_TIME.count()) + " days.";
    if (!dialogs::ask_yes_no(frame_.window(), QStringLiteral("Delete conversation"),
                             qs(question))) {
        return;
    }
    // A false result stops here, before the open chat is cleared or an undo is offered for a move
    // that did not happen.
    if (!stores_.conversations->trash_conversation(conversation_id)) {
        refresh_conversation_list();
        return;
    }
    chat::ChatState& state = chat_page_.state();
    // When the trashed conversation is the open one, its id, messages and group state are dropped
    // together, so the chat page keeps nothing that refers to it. Deleting another conversation
    // leaves the open chat alone.
    if (state.current_conversation_id == conversation_id) {
        state.current_conversation_id.reset();
        state.messages.clear();
        state.current_group.reset();
        state.pending_group_speaker_key.reset();
        state.current_generation_speaker.reset();
    }
    refresh_conversation_list();
    // The bar may outlive the page and the controller that owns it.
    QPointer<ChatsPage> page = this;
    UndoBar::offer(frame_.window(), qs("Deleted \"" + title + "\"."), [page, conversation_id] {
        if (page != nullptr && page->stores_.conversations->restore_conversation(conversation_id)) {
            page->navigator_.refresh_conversation_list();
        }
    });
}

// Builds the status text and bar on every visit, even when no import runs. The closing call to
// show_import_progress() hides the row or, if an import is still going, fills it with the figures
// reached so far.
QWidget* ChatsPage::build_import_row(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("chats_import_row"));
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(28, 0, 28, 10);
    layout->setSpacing(6);
    QLabel* status = label(row, {}, {{QStringLiteral("fg"), color("muted")}});
    status->setObjectName(QStringLiteral("chats_import_status"));
    layout->addWidget(status);
    QProgressBar* bar = accent_progress_bar(row);
    bar->setObjectName(QStringLiteral("chats_import_progress"));
    bar->setAccessibleName(QStringLiteral("Import progress"));
    layout->addWidget(bar);
    chats_import_row = row;
    chats_import_status = status;
    chats_import_progress = bar;
    show_import_progress();
    return row;
}

// Copies the import state into whichever widgets exist. It can be called at any time: without a
// row the figures simply stay in the members until the page is next built.
void ChatsPage::show_import_progress() {
    if (chats_import_button != nullptr) {
        chats_import_button->setEnabled(!import_running_);  // one import at a time
    }
    if (chats_import_row == nullptr) {
        return;
    }
    chats_import_row->setVisible(import_running_);
    if (!import_running_) {
        return;
    }
    const int total = static_cast<int>(import_total_);
    // Qt shows a moving busy bar for the range 0 to 0. Before the first progress report the total
    // is 0, so the upper end is raised to 1 and the bar stands empty instead.
    chats_import_progress->setRange(0, std::max(total, 1));
    chats_import_progress->setValue(static_cast<int>(import_done_));
    chats_import_status->setText(
        total == 0 ? QStringLiteral("Importing from SillyTavern\u2026")
                   : QStringLiteral("Importing from SillyTavern\u2026 %1 of %2 files")
                         .arg(import_done_)
                         .arg(import_total_));
}

// Asks for a folder and imports it on a worker. The running flag, not the disabled button alone,
// keeps a second import from starting; finish_import() clears it.
void ChatsPage::import_from_sillytavern() {
    if (import_running_) {
        return;
    }
    const QString folder = dialogs::get_existing_directory(
        frame_.window(), QStringLiteral("Import from SillyTavern"), QDir::homePath());
    if (folder.isEmpty()) {
        return;
    }
    const std::filesystem::path path = config::path_from_text(folder.toStdString());
    import_running_ = true;
    // Figures from an earlier import are cleared before the row is shown, so it opens with the
    // text that has no counts.
    import_done_ = 0;
    import_total_ = 0;
    show_import_progress();
    // Progress reaches whichever copy of the row is shown.
    auto characters = stores_.characters;
    auto conversations = stores_.conversations;
    auto personas = stores_.personas;
    ChatsPage* page = this;  // touched only through the gate, closed with the page
    struct Outcome {
        std::string summary;
        std::vector<std::string> failures;
        std::vector<std::string> trashed;  // conversations of chats imported before
    };
    // Tied to the controller, not to the list widget as the search is, because the result must
    // still arrive after the user has gone to another page: finish_import() has to clear the
    // running flag.
    run_in_background<Outcome>(
        this,
        [gate = gate_, page, characters, conversations, personas, path] {
            Outcome outcome;
            try {
                const migration::Importer importer(*characters, *conversations, *personas);
                const auto report = importer.import_paths(
                    {path}, [gate, page](std::size_t done, std::size_t total, const auto&) {
                        // The progress callback runs on the worker, so it only posts; the members
                        // and widgets are touched in the posted function.
                        gate->post([page, done, total] {
                            // A progress step delivered after the import has ended is ignored,
                            // leaving the finished state as it is.
                            if (page->import_running_) {
                                page->import_done_ = done;
                                page->import_total_ = total;
                                page->show_import_progress();
                            }
                        });
                    });
                outcome.summary = report.summary();
                outcome.trashed = report.trashed_conversations();
                for (const auto& item : report.items) {
                    if (!item.ok) {
                        outcome.failures.push_back(item.line());
                    }
                }
            } catch (const std::exception& error) {
                // An exception that stops the import leaves the summary empty, and finish_import()
                // then opens its text with "The import could not run." followed by this error.
                outcome.failures.push_back(config::user_error_text(error));
            }
            return outcome;
        },
        [this](Outcome outcome) {
            finish_import(outcome.summary, outcome.failures, outcome.trashed);
        });
}

// Ends the import and reports it in a single dialog: a choice when chats wait in the Trash,
// otherwise plain information, or a warning if something failed.
void ChatsPage::finish_import(const std::string& summary, const std::vector<std::string>& failures,
                              const std::vector<std::string>& trashed) {
    // The flag must fall before the two calls below; show_import_progress() reads it to hide the
    // row and enable the import button again.
    import_running_ = false;
    show_import_progress();
    refresh_conversation_list();
    constexpr std::size_t kShownFailures = 5;
    std::string text = summary.empty() ? std::string("The import could not run.") : summary;
    // At most five failures are spelled out. With 7, the first five are listed and the text ends
    // with "…and 2 more."; with exactly 5 there is no closing line.
    for (std::size_t i = 0; i < failures.size() && i < kShownFailures; ++i) {
        text += "\n\n" + failures[i];
    }
    if (failures.size() > kShownFailures) {
        text += "\n\n\u2026and " + std::to_string(failures.size() - kShownFailures) + " more.";
    }
    // Checked before the failures, whose lines are already part of the text, so they are still
    // shown above the restore question.
    if (!trashed.empty()) {
        offer_trash_restore(text, trashed);
    } else if (failures.empty()) {
        dialogs::show_info(frame_.window(), QStringLiteral("Import finished"), qs(text));
    } else {
        dialogs::show_warning(frame_.window(), QStringLiteral("Import finished"), qs(text));
    }
}

void ChatsPage::offer_trash_restore(const std::string& report,
                                    const std::vector<std::string>& trashed) {
    const bool one = trashed.size() == 1;
    const std::string question =
        report + "\n\n" +
        (one ? std::string("1 chat was imported before and is in the Trash. Restore it?")
             : std::to_string(trashed.size()) +
                   " chats were imported before and are in the Trash. Restore them?");
    const int choice = dialogs::ask_choice(
        frame_.window(), QStringLiteral("Import finished"), qs(question),
        {QStringLiteral("Restore from Trash"), QStringLiteral("Leave in Trash")});
    // Index 0 is the first button, "Restore from Trash". Anything else leaves the chats where they
    // are.
    if (choice != 0) {
        return;
    }
    auto conversations = stores_.conversations;
    run_in_background<bool>(
        this,
        [conversations, trashed] {
            try {
                // Restores one by one and ignores each call's result, so only an exception counts
                // as failure. If the second of three throws, the first has already been processed
                // and the third is not tried.
                for (const std::string& id : trashed) {
                    conversations->restore_conversation(id);
                }
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        [this](bool restored) {
            // Refreshed even after a failure, since some chats may have been restored before it.
            refresh_conversation_list();
            if (!restored) {
                dialogs::show_error(frame_.window(), QStringLiteral("Restore failed"),
                                    QStringLiteral("The chats could not be restored from the "
                                                   "Trash. Try again from the Trash."));
            }
        });
}

// Asks for a format and a file, then writes on a worker. The title only words the question and the
// suggested name; the conversation itself is read by its id when the export runs.
void ChatsPage::export_saved_conversation(const std::string& conversation_id,
                                          const std::string& title) {
    const int choice =
        dialogs::ask_choice(frame_.window(), QStringLiteral("Export conversation"),
                            qs("Export \"" + (title.empty() ? "this conversation" : title) +
                               "\" as a SillyTavern chat, which that app opens, or as a "
                               "Markdown document?"),
                            {QStringLiteral("SillyTavern Chat"), QStringLiteral("Markdown")});
    // A negative answer means no format was picked, and nothing is written.
    if (choice < 0) {
        return;
    }
    // Depends on the order of the two button labels above: 0 is SillyTavern and the other answer
    // is Markdown. Reordering the labels means changing this test.
    const auto format = choice == 0 ? migration::ChatExportFormat::SillyTavern
                                    : migration::ChatExportFormat::Markdown;
    const QString filter = format == migration::ChatExportFormat::SillyTavern
                               ? QStringLiteral("SillyTavern Chat (*.jsonl);;All files (*)")
                               : QStringLiteral("Markdown (*.md);;All files (*)");
    const QString suggested =
        QDir::home().filePath(qs(migration::suggested_chat_file_name({{"title", title}}, format)));
    const QString chosen = dialogs::get_save_file_name(
        frame_.window(), QStringLiteral("Export Conversation"), suggested, filter);
    if (chosen.isEmpty()) {
        return;
    }
    const std::filesystem::path destination = config::path_from_text(chosen.toStdString());
    auto conversations = stores_.conversations;
    auto characters = stores_.characters;
    struct Written {
        bool ok = false;
        QString text;  // the path written, or why it failed
    };
    run_in_background<Written>(
        this,
        [conversations, characters, conversation_id, format, destination] {
            Written written;
            try {
                // The path reported to the user is the one the export returns, not the one picked
                // in the dialog.
                written.text = qs_path(migration::export_conversation(
                    *conversations, *characters, conversation_id, format, destination));
                // Set only once the export has returned, so an exception leaves the flag false and
                // the text is then taken as the reason for the failure.
                written.ok = true;
            } catch (const std::exception& error) {
                written.text = qs(config::user_error_text(error, "The file could not be written."));
            }
            return written;
        },
        [this](Written written) {
            if (written.ok) {
                dialogs::show_info(frame_.window(), QStringLiteral("Conversation exported"),
                                   QStringLiteral("Saved to:\n") + written.text);
            } else {
                dialogs::show_error(frame_.window(), QStringLiteral("Export failed"), written.text);
            }
        });
}

}  // namespace quellor::ui
