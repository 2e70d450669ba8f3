#include "ui/chat/chat_page.h"

#include <algorithm>
#include <exception>
#include <functional>

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "config/worker_pool.h"
#include "ui/shell/app_context.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "chat/card_macros.h"
#include "chat/chat_setup.h"
#include "chat/record_text.h"
#include "chat/reply_figures.h"
#include "config/model_choices.h"
#include "config/path_text.h"
#include "config/settings.h"
#include "config/text.h"
#include "config/user_error.h"
#include "engine/engine_control.h"
#include "online/portrait_cache.h"
#include "ui/chat/character_selector.h"
#include "ui/widgets/background_task.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/dialogs.h"
#include "ui/chat/group_selection_tray.h"
#include "ui/chat/message_editor.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/chat/transcript_view.h"
#include "ui/widgets/ui_callback_gate.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

namespace {

using chat::field_or;
using chat::record_field;
using chat::value_text;

constexpr const char* EMPTY_HISTORY_NOTICE =
    "Conversation history is empty. Write a new message to continue.";

std::string ss(const QString& text) {
    return text.toStdString();
}

std::optional<std::string> kwarg_text(const QVariantMap& kwargs, const char* key) {
    const QVariant value = kwargs.value(QLatin1String(key));
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    const QString text = value.toString();
    return text.isEmpty() ? std::nullopt : std::optional(ss(text));
}

void paint_box(QFrame* frame, const QString& name, const char* background, const char* border,
               int radius = 0) {
    frame->setObjectName(name);
    frame->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
            .arg(name, color(background).name(), color(border).name())
            .arg(radius));
}

// A box placed with outer margins: returns the wrapper, which is what is shown and hidden.
QWidget* margined(QWidget* parent, QWidget* inner, int left, int top, int right, int bottom) {
    auto* wrapper = new QWidget(parent);
    auto* layout = new QHBoxLayout(wrapper);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    inner->setParent(wrapper);
    layout->addWidget(inner);
    return wrapper;
}

void set_button_enabled(RoundedButton* button, bool enabled) {
    if (button != nullptr) {
        button->configure(QStringLiteral("state"),
                          enabled ? QStringLiteral("normal") : QStringLiteral("disabled"));
    }
}

QString initials_or(const std::string& name, const char* fallback) {
    return initials_of(qs(name), QString::fromLatin1(fallback));
}

// What a rendered turn was built from, beyond its id: an edit changes it.
std::size_t message_stamp(const Json& message) {
    const std::hash<std::string> hash;
    std::size_t stamp = hash(value_text(record_field(message, "content")));
    stamp = stamp * 31 + hash(value_text(record_field(message, "role")));
    stamp = stamp * 31 + hash(value_text(record_field(message, "speaker_name")));
    return stamp;
}

}  // namespace

ChatPage::ChatPage(const ChatPageContext& context)
    : QObject(nullptr),
      context_(context),
      _output_queue_job(new QTimer(this)),
      gate_(std::make_shared<UiCallbackGate>(this)),
      session_(std::make_unique<chat::ChatSession>(*this, context.stores.conversations,
                                                   context.stores.personas,
                                                   context.stores.characters)) {
    _output_queue_job->setSingleShot(true);
    connect(_output_queue_job, &QTimer::timeout, this, [this] { process_queue(); });
    state().config = &context_.settings;
    state().selected_model_id = context_.models.selected_model_id;
    state().active_model = context_.models.active_model;
}

ChatPage::~ChatPage() {
    gate_->close();
    // Both windows call back into this page.
    for (QDialog* window : {editor_window_.data(), _chat_selector_window.data()}) {
        if (window != nullptr) {
            window->close();
        }
    }
}

bool ChatPage::page_shown() const {
    return chat != nullptr && chat->isVisible();
}

// ---------------------------------------------------------------------------------------------
// Routes

bool ChatPage::activate_model() {
    if (!context_.models.active_model) {
        const auto id = context_.models.selected_model_id;
        const config::ModelChoice* choice = id ? config::find_model_choice(*id) : nullptr;
        if (choice == nullptr) {
            return false;
        }
        context_.models.active_model = choice->model;
    }
    state().active_model = context_.models.active_model;
    state().selected_model_id = context_.models.selected_model_id;
    return true;
}

void ChatPage::show_main_app(const QVariantMap& kwargs) {
    if (!activate_model()) {
        context_.navigator.show_hardware_scan();
        return;
    }
    QWidget* host = context_.frame.prepare_app_page(QStringLiteral("Chats"));
    build_page(host);
    refresh_conversation_list();

    const auto start_character_id = kwarg_text(kwargs, "start_character_id");
    const bool fresh_chat = kwargs.value(QStringLiteral("fresh_chat")).toBool();
    const auto start_group = kwarg_text(kwargs, "start_group");
    const auto conversation_id = kwarg_text(kwargs, "conversation_id");
    std::optional<chat::GroupSnapshot> group;
    if (start_group) {
        try {
            group = chat::GroupSnapshot::from_json(Json::parse(*start_group));
        } catch (const std::exception&) {
            group.reset();  // unreadable: treated like no group
        }
    }
    if (group) {
        new_group_chat(*group);
    } else if (fresh_chat || start_character_id) {
        std::optional<Json> character;
        if (start_character_id) {
            character = context_.stores.characters->get_character(*start_character_id);
        }
        new_chat(character.value_or(Json()));
    } else if (conversation_id &&
               context_.stores.conversations->get_conversation(*conversation_id)) {
        load_conversation(*conversation_id);
    } else {
        const auto conversations = context_.stores.conversations->list_conversations();
        if (!conversations.empty()) {
            load_conversation(value_text(record_field(conversations.front(), "id")));
        } else {
            new_chat();
        }
    }
    context_.frame.record_navigation(QStringLiteral("show_main_app"), {}, kwargs);
    focus_composer();
    _schedule_output_queue_pump(chat::DEFAULT_OUTPUT_PUMP_DELAY, false);
}

void ChatPage::start_new_chat(const std::optional<std::string>& character_id) {
    QVariantMap kwargs{{QStringLiteral("fresh_chat"), true}};
    if (character_id && !character_id->empty()) {
        if (const auto character = context_.stores.characters->get_character(*character_id)) {
            _remember_chat_character(*character);
        }
        kwargs.insert(QStringLiteral("start_character_id"), qs(*character_id));
    }
    show_main_app(kwargs);
}

void ChatPage::start_group_chat(const chat::GroupSnapshot& group) {
    show_main_app({{QStringLiteral("fresh_chat"), true},
                   {QStringLiteral("start_group"), qs(group.to_json().dump())}});
}

GroupSelectionTray* ChatPage::_new_group_tray_host(QWidget* parent) {
    auto* tray = new GroupSelectionTray(
        parent, session_->group,
        [this](const chat::GroupSnapshot& group) { start_group_chat(group); });
    if (QLayout* layout = parent->layout()) {
        layout->addWidget(tray);
    }
    return tray;
}

// ---------------------------------------------------------------------------------------------
// Building the page

void ChatPage::build_page(QWidget* host) {
    auto* page = new QWidget(host);
    page->setObjectName(QStringLiteral("chat_page"));
    set_background(page, color("bg"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addWidget(build_header(page));
    QFrame* carousel = build_scenario_carousel(page);
    column->addWidget(margined(page, carousel, 18, 0, 18, 7));

    auto* cast = new QFrame(page);
    paint_box(cast, QStringLiteral("group_cast_frame"), "panel", "border");
    group_cast_frame = cast;
    column->addWidget(margined(page, cast, 18, 0, 18, 7));

    auto* transcript = new TranscriptView(page);
    transcript->setObjectName(QStringLiteral("chat_transcript"));
    chat = transcript;
    connect(transcript, &TranscriptView::retry_requested, this,
            [this](qint64 id) { retry_message(id); });
    connect(transcript, &TranscriptView::edit_requested, this,
            [this](qint64 id) { edit_message(id); });
    connect(transcript, &TranscriptView::delete_requested, this,
            [this](qint64 id) { delete_message_from_here(id); });
    column->addWidget(margined(page, transcript, 8, 0, 8, 7), 1);

    column->addWidget(margined(page, build_history_toolbar(page), 18, 1, 18, 7));
    column->addWidget(margined(page, build_composer(page), 18, 0, 18, 18));
    host->layout()->addWidget(page);

    // The tab order follows the page from top to bottom.
    QWidget::setTabOrder(scenario_prev_button, scenario_next_button);
    QWidget::setTabOrder(scenario_next_button, transcript);
    QWidget::setTabOrder(transcript, chat_history_back_button);
    QWidget::setTabOrder(chat_history_back_button, chat_history_stop_button);
    QWidget::setTabOrder(chat_history_stop_button, chat_history_retry_button);
    QWidget::setTabOrder(chat_history_retry_button, chat_write_as_user_button);
    QWidget::setTabOrder(chat_write_as_user_button, chat_history_edit_button);
    QWidget::setTabOrder(chat_history_edit_button, entry);
    QWidget::setTabOrder(entry, send_button);

    // A page built while a reply or draft runs, or the message is being stored, shows it as it is.
    if (state().saving_text) {
        _set_composer_text(*state().saving_text, false);
        set_send_button(false, "Saving\u2026");
    } else if (state().generating) {
        const auto mode = session_->pipeline.control()->active_mode();
        const bool drafting = mode == chat::GenerationMode::user_draft;
        set_send_button(false, drafting ? "Writing\u2026" : "Thinking\u2026");
        if (drafting) {
            _set_composer_text(state()._draft_generation_text, false);
        }
    }
    _sync_chat_history_toolbar();
}

QWidget* ChatPage::build_header(QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("chat_header"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(22, 16, 22, 7);
    column->setSpacing(2);
    QLabel* title =
        label(header, QStringLiteral("New Chat"),
              {{QStringLiteral("font"), ui_font(15, true)}, {QStringLiteral("fg"), color("text")}});
    title->setObjectName(QStringLiteral("chat_title"));
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long title takes a second line instead of running past the window's edge.
    title->setWordWrap(true);
    QLabel* status =
        label(header, QStringLiteral("Choose a character to begin."),
              {{QStringLiteral("font"), ui_font(9)}, {QStringLiteral("fg"), color("muted")}});
    status->setObjectName(QStringLiteral("character_status"));
    column->addWidget(title);
    column->addWidget(status);
    chat_title = title;
    character_status = status;
    return header;
}

QFrame* ChatPage::build_scenario_carousel(QWidget* parent) {
    auto* frame = new QFrame(parent);
    paint_box(frame, QStringLiteral("scenario_frame"), "panel", "border");
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(9, 7, 9, 7);
    row->setSpacing(10);
    const QVariantMap arrow{{QStringLiteral("bg"), color("panel2")},
                            {QStringLiteral("font"), ui_font(17, true)},
                            {QStringLiteral("padx"), 11},
                            {QStringLiteral("pady"), 3}};
    RoundedButton* prev = button(
        frame, QStringLiteral("\u2039"), [this] { cycle_scenario(-1); }, false, arrow);
    prev->setObjectName(QStringLiteral("scenario_prev_button"));
    prev->setAccessibleName(QStringLiteral("Previous scenario"));
    RoundedButton* next = button(
        frame, QStringLiteral("\u203a"), [this] { cycle_scenario(1); }, false, arrow);
    next->setObjectName(QStringLiteral("scenario_next_button"));
    next->setAccessibleName(QStringLiteral("Next scenario"));

    auto* texts = new QWidget(frame);
    auto* text_column = new QVBoxLayout(texts);
    text_column->setContentsMargins(0, 0, 0, 0);
    text_column->setSpacing(2);
    QLabel* title = label(texts, {},
                          {{QStringLiteral("font"), ui_font(9, true)},
                           {QStringLiteral("anchor"), QStringLiteral("center")}});
    title->setObjectName(QStringLiteral("scenario_title_label"));
    QLabel* setup = label(texts, {},
                          {{QStringLiteral("font"), ui_font(8)},
                           {QStringLiteral("fg"), color("muted")},
                           {QStringLiteral("wraplength"), 680},
                           {QStringLiteral("anchor"), QStringLiteral("center")}});
    setup->setObjectName(QStringLiteral("scenario_setup_label"));
    setup->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_column->addWidget(title);
    // Stretches rather than an alignment flag, so the wrapped text gets the height it needs.
    auto* setup_row = new QHBoxLayout;
    setup_row->addStretch(1);
    setup_row->addWidget(setup, 100);
    setup_row->addStretch(1);
    text_column->addLayout(setup_row);

    row->addWidget(prev, 0, Qt::AlignVCenter);
    row->addWidget(texts, 1);
    row->addWidget(next, 0, Qt::AlignVCenter);
    scenario_frame = frame;
    scenario_title_label = title;
    scenario_setup_label = setup;
    scenario_prev_button = prev;
    scenario_next_button = next;
    return frame;
}

QWidget* ChatPage::build_history_toolbar(QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("chat_history_toolbar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    struct Tool {
        const char* symbol;
        int size;
        int offset;
        const char* name;
        const char* accessible;
        void (ChatPage::*run)();
        QPointer<RoundedButton>* slot;
    };
    const Tool tools[] = {
        {"\u21b6", 12, -1, "chat_history_back_button", "Remove latest message", nullptr,
         &chat_history_back_button},
        {"\u25a0", 8, 0, "chat_history_stop_button", "Stop", &ChatPage::stop_generation,
         &chat_history_stop_button},
        {"\u21bb", 12, -1, "chat_history_retry_button", "Retry latest response", nullptr,
         &chat_history_retry_button},
        {"\u26a1", 11, -1, "chat_write_as_user_button", "Write as user",
         &ChatPage::draft_user_message, &chat_write_as_user_button},
        {"\u270e", 12, -1, "chat_history_edit_button", "Edit latest message",
         &ChatPage::edit_latest_message, &chat_history_edit_button},
    };
    for (const Tool& tool : tools) {
        std::function<void()> command;
        if (tool.run != nullptr) {
            command = [this, run = tool.run] { (this->*run)(); };
        } else if (tool.slot == &chat_history_back_button) {
            command = [this] { session_->history.remove_latest_message(); };
        } else {
            command = [this] { session_->history.retry_latest_message(); };
        }
        RoundedButton* b = button(bar, QString::fromUtf8(tool.symbol), std::move(command), false,
                                  {{QStringLiteral("bg"), color("panel2")},
                                   {QStringLiteral("fg"), color("muted")},
                                   {QStringLiteral("activebackground"), color("panel3")},
                                   {QStringLiteral("activeforeground"), color("text")},
                                   {QStringLiteral("disabledforeground"), color("muted2")},
                                   {QStringLiteral("font"), symbol_font(tool.size)},
                                   {QStringLiteral("radius"), 9},
                                   {QStringLiteral("padx"), 0},
                                   {QStringLiteral("pady"), 0},
                                   {QStringLiteral("size"), 30},
                                   {QStringLiteral("text_offset"), QVariantList{0, tool.offset}}});
        b->setObjectName(QLatin1String(tool.name));
        b->setAccessibleName(QLatin1String(tool.accessible));
        b->setToolTip(QLatin1String(tool.accessible));
        b->setFixedSize(30, 30);
        row->addWidget(b);
        *tool.slot = b;
    }
    row->addStretch(1);
    chat_history_toolbar = bar;
    return bar;
}

QWidget* ChatPage::build_composer(QWidget* parent) {
    auto* box = new QFrame(parent);
    paint_box(box, QStringLiteral("composer_box"), "panel", "border", 16);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(8, 5, 8, 5);
    row->setSpacing(8);
    auto* text = new QPlainTextEdit(box);
    text->setObjectName(QStringLiteral("entry"));
    text->setAccessibleName(QStringLiteral("Message"));
    text->setFont(ui_font(11));
    text->setFrameShape(QFrame::NoFrame);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setTabChangesFocus(true);
    text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; "
                                       "padding: 11px 14px; border: none; }")
                            .arg(color("panel").name(), color("text").name()));
    const int line = QFontMetrics(text->font()).lineSpacing();
    text->setFixedHeight(3 * line + 22 + 2 * static_cast<int>(text->document()->documentMargin()));
    text->installEventFilter(this);
    row->addWidget(text, 1);
    RoundedButton* send = button(box, QStringLiteral("Send"), [this] { send_message(); }, true,
                                 {{QStringLiteral("width"), 8}});
    send->setObjectName(QStringLiteral("send_button"));
    row->addWidget(send, 0, Qt::AlignVCenter);
    row->setContentsMargins(8, 5, 8, 5);
    entry = text;
    send_button = send;
    return box;
}

bool ChatPage::eventFilter(QObject* watched, QEvent* event) {
    // The type first: the composer also sends events while it is being destroyed.
    if (event->type() == QEvent::KeyPress && watched == entry) {
        return on_enter_pressed(static_cast<QKeyEvent*>(event));
    }
    return QObject::eventFilter(watched, event);
}

bool ChatPage::on_enter_pressed(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (state().generating) {
            stop_generation();
            return true;
        }
        return false;
    }
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        return false;
    }
    if (event->modifiers() & Qt::ShiftModifier) {
        // A plain line break (not the editor's own line separator).
        if (!entry->isReadOnly()) {
            entry->insertPlainText(QStringLiteral("\n"));
        }
        return true;
    }
    send_message();
    return true;
}

void ChatPage::set_status(const QString& text) {
    if (character_status) {
        character_status->setText(text);
    }
}

// ---------------------------------------------------------------------------------------------
// Setting up the chat

std::string ChatPage::scenario_key() const {
    return chat::scenario_memory_key(state().current_character);
}

void ChatPage::new_chat(const Json& character, const Json& persona) {
    chat::ChatState& s = state();
    ++load_serial_;
    ++s.chat_serial;
    s.loading_messages = false;
    forget_chat_view_state();
    s.current_conversation_id.reset();
    s.messages.clear();
    s.current_group.reset();
    s.pending_group_speaker_key.reset();
    s.current_generation_speaker.reset();
    s.current_character = character.is_object() ? character : _preferred_new_chat_character();
    s.current_persona = persona.is_object() ? persona : _default_persona();
    _scenario_options = chat::scenario_choices(s.current_character);
    const auto remembered = _scenario_index_by_character.find(scenario_key());
    _scenario_index = remembered == _scenario_index_by_character.end() ? 0 : remembered->second;
    _scenario_index = std::min(_scenario_index, _scenario_options.size() - 1);
    _apply_selected_scenario();
    show_chat_title("New Chat");
    _render_opening_chat();
    _update_scenario_carousel();
    _render_active_group_cast();
    _set_chat_setup_locked(false);
    _sync_chat_history_toolbar();
    focus_composer();
}

void ChatPage::new_group_chat(const chat::GroupSnapshot& group) {
    ++load_serial_;
    ++state().chat_serial;
    state().loading_messages = false;
    forget_chat_view_state();
    if (!session_->group.new_group_chat(group, _default_persona())) {
        new_chat();
        return;
    }
    _scenario_options = chat::scenario_choices(state().current_character);
    const auto remembered = _scenario_index_by_character.find(scenario_key());
    _scenario_index = remembered == _scenario_index_by_character.end() ? 0 : remembered->second;
    _scenario_index = std::min(_scenario_index, _scenario_options.size() - 1);
    _apply_selected_scenario();
    show_chat_title(session_->group._group_title());
    _render_opening_chat();
    _update_scenario_carousel();
    _render_active_group_cast();
    _set_chat_setup_locked(false);
    _sync_chat_history_toolbar();
    focus_composer();
}

std::string ChatPage::scenario_text(const Json& choice, std::string_view key) const {
    const chat::ChatState& s = state();
    return chat::apply_card_macros(value_text(record_field(choice, key)),
                                   chat::card_macro_names(s.current_character, s.current_persona));
}

void ChatPage::_apply_selected_scenario() {
    chat::ChatState& s = state();
    s.current_scenario = Json();
    if (!s.current_character.is_object() || _scenario_options.empty()) {
        s.messages.clear();
        return;
    }
    _scenario_index %= _scenario_options.size();
    _scenario_index_by_character[scenario_key()] = _scenario_index;
    const Json& choice = _scenario_options[_scenario_index];
    if (!record_field(choice, "id").is_null()) {
        s.current_scenario = choice;
    }
    // The opening is said as shown, with the card's placeholders filled in (the host speaks it
    // in a group chat).
    const std::string opening = scenario_text(choice, "opening_message");
    s.messages.clear();
    if (!config::trim(opening).empty()) {
        if (s.current_group) {
            s.messages.push_back(session_->group.opening_message(opening));
        } else {
            s.messages.push_back(Json{{"role", "assistant"},
                                      {"content", opening},
                                      {"speaker_id", nullptr},
                                      {"speaker_name", nullptr}});
        }
    }
}

void ChatPage::_render_opening_chat() {
    if (!chat) {
        return;
    }
    if (!state().generating) {
        streaming_turn_.reset();  // a reply streaming for another conversation is still followed
    }
    chat->_clear_chat_transcript();
    rendered_.clear();
    const chat::ChatState& s = state();
    if (!s.current_character.is_object()) {
        chat->_insert_chat_notice(QStringLiteral("Choose a Character to begin."));
        set_status(QStringLiteral("Choose a Character"));
        return;
    }
    const std::string name = field_or(s.current_character, "name", "Character");
    const Json choice = _scenario_options.empty() ? Json() : _scenario_options[_scenario_index];
    const std::string setup = config::trim(scenario_text(choice, "setup"));
    if (!setup.empty()) {
        chat->_insert_chat_notice(qs(setup));
    }
    if (!s.messages.empty()) {
        insert_turn(s.messages.front(), false);
    } else {
        chat->_insert_chat_notice(qs(name + " is ready when you are."));
    }
    set_status(qs(s.current_group ? chat::group_status_line(*s.current_group, s.current_character)
                                  : name));
    chat->scrollToBottom();
}

void ChatPage::_update_scenario_carousel() {
    if (!scenario_frame) {
        return;
    }
    QWidget* wrapper = scenario_frame->parentWidget();
    const chat::ChatState& s = state();
    if (s.current_conversation_id || !s.current_character.is_object() ||
        _scenario_options.empty()) {
        wrapper->hide();
        return;
    }
    const Json& choice = _scenario_options[_scenario_index];
    scenario_title_label->setText(
        qs(chat::scenario_title_line(_scenario_index, _scenario_options.size(), choice)));
    scenario_setup_label->setText(qs(config::trim(scenario_text(choice, "setup"))));
    wrapper->show();
    const bool several = _scenario_options.size() >= 2;
    set_button_enabled(scenario_prev_button, several);
    set_button_enabled(scenario_next_button, several);
}

void ChatPage::cycle_scenario(int delta) {
    const chat::ChatState& s = state();
    if (s.current_conversation_id || !s.current_character.is_object() ||
        _scenario_options.empty()) {
        return;
    }
    const auto count = static_cast<long long>(_scenario_options.size());
    const long long moved = (static_cast<long long>(_scenario_index) + delta) % count;
    _scenario_index = static_cast<std::size_t>(moved < 0 ? moved + count : moved);
    _apply_selected_scenario();
    _render_opening_chat();
    _update_scenario_carousel();
}

bool ChatPage::_chat_setup_locked_now() const {
    const chat::ChatState& s = state();
    if (s.current_group || s.current_conversation_id || s.saving_text) {
        return true;
    }
    return std::any_of(s.messages.begin(), s.messages.end(),
                       [](const Json& m) { return value_text(record_field(m, "role")) == "user"; });
}

void ChatPage::_set_chat_setup_locked(bool locked) {
    setup_locked_ = locked;
    if (locked && scenario_frame) {
        scenario_frame->parentWidget()->hide();
    }
}

void ChatPage::load_conversation(const std::string& conversation_id) {
    const auto conversation = context_.stores.conversations->get_conversation(conversation_id);
    if (!conversation) {
        return;
    }
    chat::ChatState& s = state();
    // Shown again (a rebuilt page, a reply still streaming): the messages in memory follow the
    // store, so only the identity is looked up again (a persona may have changed meanwhile).
    const bool messages_in_memory =
        s.current_conversation_id == conversation_id && !s.loading_messages;
    ++load_serial_;
    s.current_conversation_id = conversation_id;
    s.pending_group_speaker_key.reset();
    s.current_generation_speaker.reset();

    const std::string model_id = value_text(record_field(*conversation, "model_id"));
    if (!model_id.empty() && model_id != context_.models.selected_model_id.value_or("") &&
        config::find_model_choice(model_id) != nullptr) {
        switch_to_conversation_model(conversation_id, model_id);
    }
    show_chat_title(value_text(record_field(*conversation, "title")));
    _set_chat_setup_locked(true);

    // Whatever needs a file or a long read comes from a worker; the rest is applied now.
    auto identity = chat::conversation_identity_cached(*conversation, *context_.stores.characters,
                                                       *context_.stores.personas);
    std::optional<std::vector<Json>> messages;
    if (!messages_in_memory &&
        context_.stores.conversations->count_messages(conversation_id) <= MESSAGES_READ_AT_ONCE) {
        messages = chat::load_in_memory_messages(*context_.stores.conversations, conversation_id);
    }
    const bool messages_ready = messages_in_memory || messages.has_value();
    if (identity && messages_ready) {
        apply_loaded_conversation(conversation_id, *conversation, std::move(*identity),
                                  std::move(messages));
        return;
    }
    // Until then the page shows the conversation's title and takes typing; sending and history
    // changes wait for the messages.
    s.loading_messages = true;
    forget_chat_view_state();
    if (identity) {
        s.current_group = identity->group;
        s.current_character = identity->character;
        s.current_scenario = identity->scenario;
        s.current_persona = identity->persona;
    } else {
        s.current_group.reset();
        s.current_character = Json();
        s.current_scenario = Json();
        s.current_persona = Json();
    }
    if (!messages_in_memory) {
        s.messages = messages.value_or(std::vector<Json>{});
    }
    if (chat) {
        chat->_clear_chat_transcript();
    }
    set_status(
        identity ? qs(s.current_group
                          ? chat::group_status_line(*s.current_group, s.current_character)
                          : chat::conversation_status_line(s.current_character, s.current_scenario))
                 : QString());
    _render_active_group_cast();
    _sync_chat_history_toolbar();
    load_in_background(conversation_id, *conversation, !identity.has_value(), !messages_ready);
}

void ChatPage::load_in_background(const std::string& conversation_id, const Json& conversation,
                                  bool need_identity, bool need_messages) {
    struct Loaded {
        std::optional<chat::ConversationIdentity> identity;
        std::optional<std::vector<Json>> messages;
        std::string error;
    };
    config::start_worker([gate = gate_, serial = load_serial_, conversation_id, conversation,
                          need_identity, need_messages, store = context_.stores.conversations,
                          characters = context_.stores.characters,
                          personas = context_.stores.personas, this] {
        Loaded loaded;
        try {
            if (need_identity) {
                loaded.identity = chat::conversation_identity(conversation, *characters, *personas);
            }
            if (need_messages) {
                loaded.messages = chat::load_in_memory_messages(*store, conversation_id);
            }
        } catch (const std::exception& error) {
            loaded.error = config::user_error_text(error);
        }
        gate->post(
            [this, serial, conversation_id, conversation, loaded = std::move(loaded)]() mutable {
                chat::ChatState& s = state();
                if (serial != load_serial_ || s.current_conversation_id != conversation_id) {
                    return;  // another chat was set up meanwhile
                }
                if (!loaded.error.empty()) {
                    s.loading_messages = false;
                    _sync_chat_history_toolbar();
                    show_error("Could not open conversation", loaded.error);
                    return;
                }
                chat::ConversationIdentity identity;
                if (loaded.identity) {
                    identity = *loaded.identity;
                } else {
                    identity = {s.current_group, s.current_character, s.current_scenario,
                                s.current_persona};
                }
                apply_loaded_conversation(conversation_id, conversation, std::move(identity),
                                          std::move(loaded.messages));
            });
    });
}

void ChatPage::apply_loaded_conversation(const std::string& conversation_id,
                                         const Json& conversation,
                                         chat::ConversationIdentity identity,
                                         std::optional<std::vector<Json>> messages) {
    chat::ChatState& s = state();
    s.current_conversation_id = conversation_id;
    s.current_group = std::move(identity.group);
    s.current_character = std::move(identity.character);
    s.current_scenario = std::move(identity.scenario);
    s.current_persona = std::move(identity.persona);
    if (messages) {
        s.messages = std::move(*messages);
    }
    s.loading_messages = false;
    forget_chat_view_state();
    show_chat_title(value_text(record_field(conversation, "title")));
    set_status(qs(s.current_group
                      ? chat::group_status_line(*s.current_group, s.current_character)
                      : chat::conversation_status_line(s.current_character, s.current_scenario)));
    _set_chat_setup_locked(true);
    _render_active_group_cast();
    _render_message_history();
    refresh_conversation_list();
    _sync_chat_history_toolbar();
}

// Asking the engine which models it has may block, so it runs on a worker; the answer applies
// only while the same conversation is shown and no reply runs.
void ChatPage::switch_to_conversation_model(const std::string& conversation_id,
                                            const std::string& model_id) {
    config::start_worker([gate = gate_, conversation_id, model_id, this] {
        const config::ModelChoice* choice = config::find_model_choice(model_id);
        const auto installed = choice ? engine::resolve_installed_model(*choice) : std::nullopt;
        if (!installed) {
            return;  // not installed: the active model stays
        }
        gate->post([this, conversation_id, model_id, tag = *installed] {
            if (state().current_conversation_id != conversation_id || generating()) {
                return;
            }
            context_.models.selected_model_id = model_id;
            context_.models.active_model = tag;
            context_.settings["selected_model_id"] = model_id;
            state().selected_model_id = model_id;
            state().active_model = tag;
            try {
                config::save_config(context_.settings);
            } catch (const std::exception&) {
                // The model is used for this run either way.
            }
        });
    });
}

Json ChatPage::_default_persona() const {
    const std::string id = field_or(context_.settings, "default_persona_id", "");
    if (id.empty()) {
        return Json();
    }
    try {
        return context_.stores.personas->get_persona(id).value_or(Json());
    } catch (const std::exception&) {
        return Json();
    }
}

Json ChatPage::_preferred_new_chat_character() const {
    return chat::preferred_new_chat_character(context_.stores.characters->list_characters(),
                                              context_.settings);
}

void ChatPage::_remember_chat_character(const Json& character) {
    const std::string id = value_text(record_field(character, "id"));
    if (id.empty()) {
        return;
    }
    context_.settings["last_chat_character_id"] = id;
    try {
        config::save_config(context_.settings);
    } catch (const std::exception&) {
        // Remembered for this run only.
    }
}

Json ChatPage::_hydrate_persona_artwork(const Json& persona,
                                        const std::optional<std::string>& persona_id) const {
    return chat::hydrate_persona_artwork(*context_.stores.personas, persona, persona_id);
}

std::optional<std::filesystem::path> ChatPage::_persona_portrait_path(const Json& persona) const {
    const Json joined = _hydrate_persona_artwork(persona, std::nullopt);
    if (!joined.is_object()) {
        return std::nullopt;
    }
    try {
        return context_.stores.personas->avatar_path(joined);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Transcript

std::string ChatPage::_message_speaker(const Json& message) const {
    return chat::transcript_speaker_name(message, state().current_persona,
                                         state().current_character);
}

std::optional<std::filesystem::path> ChatPage::user_portrait_path() {
    // The current persona was joined with its local artwork when the chat was set up.
    if (!portraits_.user) {
        std::optional<std::filesystem::path> path;
        try {
            if (state().current_persona.is_object()) {
                path = context_.stores.personas->avatar_path(state().current_persona);
            }
        } catch (const std::exception&) {
            path.reset();
        }
        portraits_.user = path;
    }
    return *portraits_.user;
}

std::optional<std::filesystem::path> ChatPage::character_portrait_path() {
    if (portraits_.character) {
        return *portraits_.character;
    }
    const chat::ChatState& s = state();
    std::optional<std::filesystem::path> path;
    try {
        path = context_.stores.characters->avatar_path(s.current_character);
    } catch (const std::exception&) {
        path.reset();
    }
    if (!path && s.current_group) {
        if (const chat::GroupParticipant* host = s.current_group->host()) {
            path = participant_portrait_path(*host);
        }
    }
    portraits_.character = path;
    return path;
}

std::optional<std::filesystem::path> ChatPage::participant_portrait_path(
    const chat::GroupParticipant& participant) {
    chat::GroupParticipant copy = participant;
    if (auto path = session_->group._participant_portrait_path(copy, {})) {
        return path;
    }
    const std::string url = participant.portrait_url.value_or("");
    if (url.empty() || !portrait_fetches_.insert(url).second) {
        return std::nullopt;
    }
    run_in_background<std::optional<std::filesystem::path>>(
        this, [url] { return online::_discover_portrait_path(url); },
        [this, url](std::optional<std::filesystem::path> path) {
            if (path) {
                adopt_participant_portrait(url, *path);
            }
        });
    return std::nullopt;
}

void ChatPage::adopt_participant_portrait(const std::string& portrait_url,
                                          const std::filesystem::path& path) {
    chat::ChatState& s = state();
    if (!s.current_group) {
        return;
    }
    bool adopted = false;
    for (chat::GroupParticipant& participant : s.current_group->participants) {
        if (participant.portrait_url == portrait_url) {
            participant.portrait_path = config::path_text(path);
            adopted = true;
        }
    }
    if (!adopted) {
        return;
    }
    portraits_ = {};
    rendered_.clear();  // every row of theirs takes the picture
    _render_active_group_cast();
    redraw_turns();
}

void ChatPage::adopt_saved_character(const Json& saved) {
    chat::ChatState& s = state();
    const Json& id = record_field(saved, "id");
    if (!id.is_string() || !s.current_character.is_object() ||
        record_field(s.current_character, "id") != id) {
        return;
    }
    s.current_character = saved;
    forget_chat_view_state();
    redraw_turns();
}

void ChatPage::redraw_turns() {
    const chat::ChatState& s = state();
    if (!chat || s.generating) {
        return;  // a running reply redraws the history when it ends
    }
    if (s.current_conversation_id) {
        _render_message_history();
    } else {
        _render_opening_chat();
    }
}

void ChatPage::forget_chat_view_state() {
    portraits_ = {};
    interned_.clear();
    rendered_.clear();
    rendered_view_ = nullptr;
}

SpeakerPortrait ChatPage::_speaker_portrait_info(const std::string& speaker,
                                                 const std::string& role) {
    chat::ChatState& s = state();
    if (role == "user") {
        return {user_portrait_path(), initials_or(speaker, "Y")};
    }
    if (s.current_group) {
        for (chat::GroupParticipant& participant : s.current_group->participants) {
            if (participant.name == speaker) {
                auto found = portraits_.participants.find(speaker);
                if (found == portraits_.participants.end()) {
                    found = portraits_.participants
                                .emplace(speaker, participant_portrait_path(participant))
                                .first;
                }
                return {found->second, initials_or(speaker, "?")};
            }
        }
    }
    if (s.current_character.is_object()) {
        return {character_portrait_path(), initials_or(speaker, "?")};
    }
    return {std::nullopt, QStringLiteral("AI")};
}

TranscriptRow ChatPage::row_for(const Json& message) {
    const std::string role = field_or(message, "role", "assistant");
    const std::string speaker = _message_speaker(message);
    SpeakerPortrait portrait;
    if (role == "user" && state().current_persona.is_object()) {
        std::string name = field_or(state().current_persona, "name", "");
        for (const std::string& candidate : {speaker, std::string("You")}) {
            if (initials_of(qs(name), {}).isEmpty()) {
                name = candidate;
            }
        }
        portrait = {user_portrait_path(), initials_or(name, "Y")};
    } else {
        portrait = _speaker_portrait_info(speaker, role);
    }
    TranscriptRow row;
    row.kind = TranscriptRow::Kind::Turn;
    const Json& id = record_field(message, "id");
    if (id.is_number_integer()) {
        row.message_id = id.get<std::int64_t>();
    }
    row.role = interned(qs(role));
    row.speaker = interned(qs(speaker));
    row.text = qs(value_text(record_field(message, "content")));
    row.portrait_path = interned(qs_path(portrait.path));
    row.initials = interned(portrait.initials);
    row.figures = qs(figures_text_for(message));
    return row;
}

QString ChatPage::interned(const QString& text) {
    auto found = interned_.constFind(text);
    if (found == interned_.cend()) {
        found = interned_.insert(text);
    }
    return *found;
}

std::string ChatPage::figures_text_for(const Json& message) {
    const Json& id = record_field(message, "id");
    if (!id.is_number_integer() || field_or(message, "role", "assistant") == "user" ||
        !config::reply_figures_shown(context_.settings)) {
        return {};
    }
    const auto it = state().reply_figures.find(id.get<std::int64_t>());
    return it == state().reply_figures.end() ? std::string() : chat::reply_figures_text(it->second);
}

std::size_t ChatPage::rendered_stamp(const Json& message) {
    // The figures line is part of the row: a row stays only while they are unchanged too.
    return message_stamp(message) * 31 + std::hash<std::string>()(figures_text_for(message));
}

void ChatPage::insert_turn(const Json& message, bool streaming) {
    if (chat) {
        chat->_insert_conversation_turn(row_for(message), streaming);
    }
}

void ChatPage::write_chat(const std::optional<std::string>& speaker, const std::string& text,
                          const std::optional<std::string>& role) {
    if (!chat) {
        // The page is gone; the streamed text is still followed for a rebuilt page.
        follow_streaming_turn(
            state().current_conversation_id, speaker,
            speaker ? role.value_or(chat::turn_role_for_speaker(*speaker, state().current_persona))
                    : std::string(),
            text);
        return;
    }
    if (speaker) {
        const std::string turn_role =
            role.value_or(chat::turn_role_for_speaker(*speaker, state().current_persona));
        follow_streaming_turn(state().current_conversation_id, speaker, turn_role, text);
        insert_turn(Json{{"role", turn_role},
                         {"content", text},
                         {"speaker_name", *speaker},
                         {"id", nullptr}},
                    true);
    } else if (!text.empty()) {
        if (chat->has_streaming_turn()) {
            if (text != "\n") {
                chat->append_streaming_text(qs(text));
                follow_streaming_turn(state().current_conversation_id, std::nullopt, {}, text);
            }
        } else {
            chat->_insert_chat_notice(qs(config::trim(text)));
        }
    }
    chat->scrollToBottom();
}

void ChatPage::follow_hidden_reply(const std::string& conversation_id,
                                   const std::optional<std::string>& speaker,
                                   const std::string& text) {
    follow_streaming_turn(conversation_id, speaker, "assistant", text);
}

void ChatPage::follow_streaming_turn(const std::optional<std::string>& conversation_id,
                                     const std::optional<std::string>& speaker,
                                     const std::string& role, const std::string& text) {
    if (speaker) {
        streaming_turn_ = StreamingTurn{conversation_id, *speaker, role, text};
    } else if (streaming_turn_ && streaming_turn_->conversation_id == conversation_id &&
               text != "\n") {
        streaming_turn_->text += text;
    }
}

void ChatPage::_render_message_history() {
    if (!state().generating) {
        streaming_turn_.reset();
    }
    if (chat) {
        const std::vector<Json>& messages = state().messages;
        // The rows already shown for the same messages stay; only the rest is rebuilt, so a
        // reply, an edit or a deletion near the end costs the same in any length of chat.
        if (rendered_view_ != chat || chat->row_count() < static_cast<int>(rendered_.size())) {
            rendered_.clear();
            rendered_view_ = chat;
        }
        std::size_t keep = 0;
        const std::size_t limit = std::min(rendered_.size(), messages.size());
        while (keep < limit) {
            const Json& id = record_field(messages[keep], "id");
            if (!id.is_number_integer() || rendered_[keep].id != id.get<std::int64_t>() ||
                rendered_[keep].stamp != rendered_stamp(messages[keep])) {
                break;
            }
            ++keep;
        }
        rendered_.resize(keep);
        std::vector<TranscriptRow> rows;
        if (messages.empty()) {
            TranscriptRow notice;
            notice.kind = TranscriptRow::Kind::Notice;
            notice.text = QLatin1String(EMPTY_HISTORY_NOTICE);
            rows.push_back(std::move(notice));
        }
        rows.reserve(messages.size() - keep + 1);
        for (std::size_t i = keep; i < messages.size(); ++i) {
            rows.push_back(row_for(messages[i]));
            const Json& id = record_field(messages[i], "id");
            if (!rows.back().message_id || !id.is_number_integer()) {
                continue;  // unstored: never kept, and nothing after it either
            }
            if (rendered_.size() == i) {
                rendered_.push_back({id.get<std::int64_t>(), rendered_stamp(messages[i])});
            }
        }
        // A reply still streaming for this conversation stays in view.
        const bool streaming =
            streaming_turn_ && streaming_turn_->conversation_id == state().current_conversation_id;
        if (streaming) {
            rows.push_back(row_for(Json{{"role", streaming_turn_->role},
                                        {"content", streaming_turn_->text},
                                        {"speaker_name", streaming_turn_->speaker},
                                        {"id", nullptr}}));
        }
        chat->replace_rows_from(static_cast<int>(keep), std::move(rows), true, streaming);
    }
    _sync_chat_history_toolbar();
}

void ChatPage::_render_active_group_cast() {
    if (!group_cast_frame) {
        return;
    }
    QWidget* wrapper = group_cast_frame->parentWidget();
    QFrame* strip = group_cast_frame;
    // A chip may be the widget whose click is being handled: discarded, not deleted at once.
    clear_children(strip);
    chat::ChatState& s = state();
    if (!s.current_group) {
        wrapper->hide();
        return;
    }
    wrapper->show();
    auto* row = static_cast<QHBoxLayout*>(strip->layout());
    if (row == nullptr) {
        row = new QHBoxLayout(strip);
        row->setContentsMargins(8, 7, 8, 7);
        row->setSpacing(6);
    }
    QLabel* caption =
        label(strip, QStringLiteral("CAST"),
              {{QStringLiteral("font"), ui_font(8, true)}, {QStringLiteral("fg"), color("muted")}});
    row->addWidget(caption);
    row->addSpacing(2);
    const chat::GroupParticipant* host = s.current_group->host();
    for (chat::GroupParticipant& participant : s.current_group->participants) {
        const std::string key = participant.key;
        const bool waiting = s.pending_group_speaker_key == key;
        auto* chip = new ClickableFrame(strip, [this, key] { request_group_speaker(key); });
        const QString name = QStringLiteral("cast_chip");
        chip->setObjectName(name);
        chip->setProperty("participant_key", qs(key));
        chip->setCursor(Qt::PointingHandCursor);
        chip->setFocusPolicy(Qt::StrongFocus);
        chip->setStyleSheet(
            QStringLiteral("QFrame#cast_chip { background: %1; border: %2px solid %3; }")
                .arg(color("panel2").name())
                .arg(waiting ? 2 : 1)
                .arg(color(waiting ? "accent" : "border").name()));
        auto* chip_row = new QHBoxLayout(chip);
        chip_row->setContentsMargins(4, 4, 4, 4);
        chip_row->setSpacing(0);
        const auto portrait = participant_portrait_path(participant);
        const std::string display = participant.display_name();
        QWidget* picture = avatar_widget(chip, nullptr, qs_path(portrait), 38,
                                         initials_or(participant.name, "?"), color("panel"));
        chip_row->addWidget(picture);
        const bool is_host = host != nullptr && host->key == key;
        QLabel* text = label(chip, qs((is_host ? "\u2605 " : "") + display),
                             {{QStringLiteral("font"), ui_font(8, true)},
                              {QStringLiteral("fg"), color(waiting ? "accent" : "text")}});
        text->setContentsMargins(5, 0, 5, 0);
        chip_row->addWidget(text);
        chip->setAccessibleName(qs(display));
        row->addWidget(chip);
    }
    row->addStretch(1);
    row->addWidget(
        label(strip, QStringLiteral("Click a character to make them speak next"),
              {{QStringLiteral("font"), ui_font(8)}, {QStringLiteral("fg"), color("muted")}}));
}

void ChatPage::_sync_chat_history_toolbar() {
    const chat::HistoryToolbarState on =
        session_->history.chat_history_toolbar_state(composer_exists());
    set_button_enabled(chat_history_back_button, on.remove_latest);
    set_button_enabled(chat_history_stop_button, on.stop);
    set_button_enabled(chat_history_retry_button, on.retry_latest);
    set_button_enabled(chat_write_as_user_button, on.write_as_user);
    set_button_enabled(chat_history_edit_button, on.edit_latest);
}

void ChatPage::refresh_conversation_list() {
    context_.navigator.refresh_conversation_list();
}

void ChatPage::set_send_button(bool enabled, const std::string& text) {
    if (send_button) {
        send_button->configure({{QStringLiteral("text"), qs(text)},
                                {QStringLiteral("state"),
                                 enabled ? QStringLiteral("normal") : QStringLiteral("disabled")}});
    }
}

void ChatPage::show_chat_title(const std::string& title) {
    if (chat_title) {
        chat_title->setText(qs(title));
    }
}

void ChatPage::open_chat_character_selector() {
    if (_chat_setup_locked_now()) {
        return;
    }
    if (_chat_selector_window) {
        _chat_selector_window->close();
    }
    QDialog* window = context_.frame.themed_toplevel();
    _chat_selector_window = window;
    const std::string current = value_text(record_field(state().current_character, "id"));
    build_character_selector(
        window, *context_.stores.characters, current, [this](const Json& character) {
            if (!_chat_setup_locked_now()) {
                _remember_chat_character(character);
                new_chat(character, state().current_persona.is_object() ? state().current_persona
                                                                        : _default_persona());
            }
            if (_chat_selector_window) {
                _chat_selector_window->close();
            }
        });
    window->show();
}

// ---------------------------------------------------------------------------------------------
// Composer

bool ChatPage::composer_exists() const {
    return entry != nullptr;
}

std::string ChatPage::composer_text() const {
    return entry ? ss(entry->toPlainText()) : std::string();
}

void ChatPage::_set_composer_text(const std::string& text, bool editable) {
    if (entry) {
        entry->setPlainText(qs(text));
        entry->setReadOnly(!editable);
        entry->moveCursor(QTextCursor::End);
    }
}

void ChatPage::set_composer_editable(bool editable) {
    if (entry) {
        entry->setReadOnly(!editable);
    }
}

void ChatPage::append_composer_text(const std::string& text) {
    if (entry) {
        entry->moveCursor(QTextCursor::End);
        entry->insertPlainText(qs(text));
        entry->verticalScrollBar()->setValue(entry->verticalScrollBar()->maximum());
    }
}

void ChatPage::focus_composer() {
    if (entry) {
        entry->setFocus(Qt::OtherFocusReason);
    }
}

// ---------------------------------------------------------------------------------------------
// Message boxes and the pump

bool ChatPage::ask_yes_no(const std::string& title, const std::string& text) {
    return dialogs::ask_yes_no(context_.frame.window(), qs(title), qs(text));
}

void ChatPage::show_info(const std::string& title, const std::string& text) {
    dialogs::show_info(context_.frame.window(), qs(title), qs(text));
}

void ChatPage::show_error(const std::string& title, const std::string& text) {
    dialogs::show_error(context_.frame.window(), qs(title), qs(text));
}

void ChatPage::_schedule_output_queue_pump(std::chrono::milliseconds delay, bool restart) {
    if (restart) {
        _output_queue_job->stop();
    }
    if (_output_queue_job->isActive()) {
        return;
    }
    _output_queue_job->start(static_cast<int>(std::max<long long>(0, delay.count())));
}

void ChatPage::run_store_write(std::function<void()> write,
                               std::function<void(std::exception_ptr)> done) {
    run_in_background<std::exception_ptr>(
        this,
        [write = std::move(write)]() -> std::exception_ptr {
            try {
                write();
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        },
        std::move(done));
}

bool ChatPage::output_queue_pump_scheduled() const {
    return _output_queue_job->isActive();
}

void ChatPage::process_queue() {
    session_->pipeline.process_queue();
}

// ---------------------------------------------------------------------------------------------
// Sending and history

void ChatPage::send_message() {
    session_->pipeline.send_message();
}

void ChatPage::stop_generation() {
    session_->pipeline.stop_generation();
}

void ChatPage::request_group_speaker(const std::string& key) {
    session_->group.request_group_speaker(key);
}

void ChatPage::retry_message(std::int64_t message_id) {
    session_->history.retry_message(message_id);
}

void ChatPage::delete_message_from_here(std::int64_t message_id) {
    session_->history.delete_message_from_here(message_id);
}

void ChatPage::draft_user_message() {
    session_->drafting.draft_user_message();
}

void ChatPage::edit_message(std::int64_t message_id) {
    if (editor_window_) {
        editor_window_->close();
    }
    const auto request = session_->history.edit_message(message_id);
    if (!request) {
        return;
    }
    QDialog* window = context_.frame.themed_toplevel();
    editor_window_ = window;
    build_message_editor(
        window, *request,
        [this](const chat::MessageEditRequest& edit, const std::string& text, bool regenerate) {
            return session_->history.save_message_edit(edit, text, regenerate);
        });
    window->show();
}

void ChatPage::edit_latest_message() {
    if (!session_->history._history_action_ready()) {
        return;
    }
    const auto latest = session_->history._latest_history_message();
    if (!latest) {
        return;
    }
    const Json& id = record_field(*latest, "id");
    if (id.is_number_integer()) {
        edit_message(id.get<std::int64_t>());
    }
}

}  // namespace quellor::ui
