#include "chat/generation_pipeline.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "chat/generation_worker.h"
#include "chat/record_text.h"
#include "chat/user_drafting.h"
#include "config/model_choices.h"
#include "config/text.h"
#include "config/user_error.h"
#include "store/store_error.h"

namespace quellor::chat {

namespace {
constexpr std::size_t TITLE_CHARS = 42;

std::optional<std::string> optional_id(const Json& record) {
    const Json& id = record_field(record, "id");
    return id.is_null() ? std::nullopt : std::optional(value_text(id));
}

// What the user is told when their message could not be stored; it stays in the composer.
std::string send_failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const store::DatabaseError&) {
        return "Your message could not be saved in the conversation database, so it was not "
               "sent; another program may be using the database. Your text is still in the "
               "message box: try sending it again in a moment.";
    } catch (const std::exception& error) {
        return config::user_error_text(error);
    } catch (...) {
        return std::string(config::UNEXPECTED_ERROR_TEXT);
    }
}

bool holds_message(const std::vector<store::MessageRecord>& messages, const Json& id) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const Json& m) { return record_field(m, "id") == id; });
}
}  // namespace

GenerationPipeline::GenerationPipeline(ChatState& state, ChatView& view,
                                       std::shared_ptr<const store::ConversationStore> store,
                                       std::shared_ptr<const store::PersonaStore> personas)
    : state_(state), view_(view), store_(std::move(store)), personas_(std::move(personas)) {}

GenerationPipeline::~GenerationPipeline() {
    // Only the active generation can be blocked in a read; closing its response wakes it, and
    // every other worker has already posted its last event.
    const auto stopped = control_->stop_active();
    if (stopped.response) {
        stopped.response->cancel();
    }
    for (Worker& worker : workers_) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
}

std::string GenerationPipeline::conversation_title(const std::string& first_user_message) {
    const std::string title = collapse_whitespace(first_user_message);
    if (title.empty()) {
        return "New Chat";
    }
    const std::string cut = config::utf8_prefix(title, TITLE_CHARS);
    return cut.size() < title.size() ? cut + "\u2026" : title;
}

void GenerationPipeline::send_message() {
    if (!ready_for_new_turn(state_, view_)) {
        return;
    }
    auto turn = std::make_shared<TurnWrite>();
    turn->typed = view_.composer_text();
    turn->text = config::trim(turn->typed);
    if (turn->text.empty()) {
        return;
    }
    turn->speaker_name = user_speaker_name(state_.current_persona);
    turn->chat_serial = state_.chat_serial;
    turn->conversation_id = state_.current_conversation_id;
    if (!turn->conversation_id) {
        conversation_to_create(*turn);
    }
    // The typed text stays in the composer until it is stored, so a failed write loses nothing.
    state_.saving_text = turn->typed;
    view_.set_composer_editable(false);
    view_.set_send_button(false, "Saving\u2026");
    view_._sync_chat_history_toolbar();
    view_.run_store_write([store = store_, turn] { write_turn(*store, *turn); },
                          [this, turn](std::exception_ptr failure) {
                              if (failure) {
                                  fail_send(*turn, failure);
                              } else {
                                  finish_send(*turn);
                              }
                          });
}

void GenerationPipeline::conversation_to_create(TurnWrite& turn) const {
    store::NewConversation& fields = turn.conversation;
    fields.title =
        state_.current_group ? state_.current_group->title() : conversation_title(turn.text);
    fields.model_id = state_.selected_model_id;
    fields.character_id = optional_id(state_.current_character);
    fields.scenario_id = optional_id(state_.current_scenario);
    fields.persona_id = optional_id(state_.current_persona);
    if (state_.current_persona.is_object()) {
        fields.persona_snapshot = personas_->snapshot(state_.current_persona);
    }
    fields.conversation_type = state_.current_group ? "group" : "single";
    if (state_.current_group) {
        fields.group_snapshot = state_.current_group->stored_with_scenario(state_.current_scenario);
    }
    turn.openings = state_.messages;
}

void GenerationPipeline::create_conversation(const store::ConversationStore& store,
                                             TurnWrite& turn) {
    const std::string conversation_id = store.create_conversation(turn.conversation);
    turn.created_id = conversation_id;
    // The scenario's opening message was shown before the conversation existed.
    for (const Json& message : turn.openings) {
        const std::string content = config::trim(value_text(record_field(message, "content")));
        if (value_text(record_field(message, "role")) != "assistant" || content.empty()) {
            continue;
        }
        const Json& speaker_id = record_field(message, "speaker_id");
        const Json& speaker_name = record_field(message, "speaker_name");
        store.append_message(
            conversation_id, "assistant", content,
            speaker_id.is_null() ? std::nullopt : std::optional(value_text(speaker_id)),
            speaker_name.is_null() ? std::nullopt : std::optional(value_text(speaker_name)));
    }
    turn.created_messages = load_in_memory_messages(store, conversation_id);
}

void GenerationPipeline::write_turn(const store::ConversationStore& store, TurnWrite& turn) {
    if (!turn.conversation_id) {
        create_conversation(store, turn);
    }
    const std::string& conversation_id = turn.created_id ? *turn.created_id : *turn.conversation_id;
    turn.user_message = store.append_message(conversation_id, "user", turn.text,
                                             std::string("user"), turn.speaker_name);
}

void GenerationPipeline::adopt_created_conversation(const TurnWrite& turn) {
    state_.current_conversation_id = turn.created_id;
    state_.messages = turn.created_messages;
    view_.show_chat_title(turn.conversation.title);
    view_._set_chat_setup_locked(true);
    view_.refresh_conversation_list();
}

bool GenerationPipeline::shows_chat_of(const TurnWrite& turn) const {
    return state_.chat_serial == turn.chat_serial &&
           state_.current_conversation_id == turn.conversation_id;
}

void GenerationPipeline::finish_send(const TurnWrite& turn) {
    state_.saving_text.reset();
    if (!shows_chat_of(turn)) {
        // Another chat was opened meanwhile: the message is kept in its own conversation, which
        // answers it when it is retried there.
        if (view_.composer_text() == turn.typed) {
            view_._set_composer_text("", true);
        }
        view_.set_composer_editable(true);
        view_.set_send_button(true, "Send");
        view_._sync_chat_history_toolbar();
        view_.refresh_conversation_list();
        return;
    }
    if (turn.created_id) {
        adopt_created_conversation(turn);
    }
    view_._set_composer_text("", true);
    state_.messages.push_back(in_memory_message(turn.user_message));
    view_._render_message_history();
    if (!state_.current_group) {
        const std::string name =
            state_.current_character.is_object()
                ? present_field_or(state_.current_character, "name", "Character")
                : "Assistant";
        view_.write_chat(name, "", std::string("assistant"));
    }
    view_._set_chat_setup_locked(true);
    state_.generating = true;
    view_._sync_chat_history_toolbar();
    view_.set_send_button(false, "Thinking\u2026");
    _launch_model_generation();
}

void GenerationPipeline::fail_send(const TurnWrite& turn, std::exception_ptr failure) {
    state_.saving_text.reset();
    // A conversation created before the message failed is kept, so sending again adds no second.
    if (turn.created_id && shows_chat_of(turn)) {
        adopt_created_conversation(turn);
    }
    view_._set_composer_text(turn.typed, true);
    view_.set_send_button(true, "Send");
    view_._sync_chat_history_toolbar();
    view_.show_error("Could not send message", send_failure_text(failure));
}

void GenerationPipeline::ensure_conversation(const std::optional<std::string>& first_user_message) {
    if (state_.current_conversation_id) {
        return;
    }
    TurnWrite turn;
    turn.text = first_user_message.value_or("");
    conversation_to_create(turn);
    create_conversation(*store_, turn);
    adopt_created_conversation(turn);
}

std::uint64_t GenerationPipeline::_launch_model_generation(GenerationMode mode) {
    reap_finished_workers();
    const auto launch = control_->begin(mode);
    generation_conversation_id_ = state_.current_conversation_id;
    view_._schedule_output_queue_pump(std::chrono::milliseconds(0), true);

    GenerationInput input{state_.prompt_state(), state_.current_conversation_id.value_or(""),
                          state_.active_model.value_or(""), state_.pending_group_speaker_key};
    GenerationWorker worker(GenerationTicket(control_, launch.generation_id, launch.cancel_event),
                            std::move(input), store_);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        workers_.push_back(
            Worker{std::thread([worker = std::move(worker), mode, finished]() mutable {
                       try {
                           if (mode == GenerationMode::user_draft) {
                               worker.ask_user_draft();
                           } else {
                               worker.ask_model();
                           }
                       } catch (...) {
                           // Workers report failures as events; nothing else
                           // may escape a thread.
                       }
                       finished->store(true);
                   }),
                   finished});
    } catch (...) {
        _release_generation(launch.generation_id);
        reset_after_generation();
        throw;
    }
    return launch.generation_id;
}

void GenerationPipeline::reap_finished_workers() {
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.finished->load()) {
            return false;
        }
        worker.thread.join();
        return true;
    });
}

std::size_t GenerationPipeline::running_workers() const {
    return static_cast<std::size_t>(std::count_if(
        workers_.begin(), workers_.end(), [](const Worker& w) { return !w.finished->load(); }));
}

bool GenerationPipeline::_release_generation(std::uint64_t generation_id) {
    return control_->_release_generation(generation_id);
}

void GenerationPipeline::reset_after_generation() {
    state_.generating = false;
    state_.pending_group_speaker_key.reset();
    state_.current_generation_speaker.reset();
}

bool GenerationPipeline::generation_conversation_is_current() const {
    return generation_conversation_id_ == state_.current_conversation_id;
}

void GenerationPipeline::stop_generation() {
    if (!state_.generating) {
        return;
    }
    const auto stopped = control_->stop_active();
    if (stopped.response) {
        stopped.response->cancel();
    }
    // Only the conversation whose reply was stopped is reloaded: another one shown meanwhile
    // (a new chat with its opening still in memory) stays as it is.
    const bool stopped_reply_shown = generation_conversation_is_current();
    reset_after_generation();
    view_.set_send_button(true, "Send");
    if (stopped.mode == GenerationMode::user_draft) {
        if (drafting_ != nullptr) {
            drafting_->_finish_user_draft(std::nullopt, true);
        }
    } else if (stopped_reply_shown) {
        state_.messages = state_.current_conversation_id
                              ? load_in_memory_messages(*store_, *state_.current_conversation_id)
                              : std::vector<store::MessageRecord>{};
        view_._render_message_history();
        view_._render_active_group_cast();
    }
    view_._sync_chat_history_toolbar();
}

std::chrono::milliseconds GenerationPipeline::process_queue() {
    try {
        for (const GenerationEvent& event : control_->output_queue.take(OUTPUT_QUEUE_BATCH)) {
            try {
                _process_output_event(event);
            } catch (const std::exception& error) {
                last_output_queue_error_ = OutputQueueError{
                    event.generation_id, std::string(event_kind_name(event.kind)), error.what()};
            }
        }
    } catch (const std::exception& error) {
        last_output_queue_error_ = OutputQueueError{std::nullopt, "queue_pump", error.what()};
    }
    const auto delay = output_pump_interval(!control_->output_queue.empty(), state_.generating);
    view_._schedule_output_queue_pump(delay, false);
    return delay;
}

void GenerationPipeline::_process_output_event(const GenerationEvent& event) {
    if (!control_->is_active_id(event.generation_id)) {
        return;  // a stopped or finished generation
    }
    switch (event.kind) {
        case GenerationEventKind::speaker: {
            // The router consumed the user's request; the strip no longer marks it.
            state_.pending_group_speaker_key.reset();
            state_.current_generation_speaker = value_text(record_field(event.value, "key"));
            if (generation_conversation_is_current()) {
                view_.write_chat(field_or(event.value, "name", "Character"), "", std::nullopt);
                view_._render_active_group_cast();
            } else if (generation_conversation_id_) {
                view_.follow_hidden_reply(*generation_conversation_id_,
                                          field_or(event.value, "name", "Character"), "");
            }
            break;
        }
        case GenerationEventKind::token:
            if (generation_conversation_is_current()) {
                view_.write_chat(std::nullopt, event.text, std::nullopt);
            } else if (generation_conversation_id_) {
                view_.follow_hidden_reply(*generation_conversation_id_, std::nullopt, event.text);
            }
            break;
        case GenerationEventKind::done:
            finish_chat(event);
            break;
        case GenerationEventKind::error:
            fail_chat(event);
            break;
        case GenerationEventKind::draft_token:
            if (drafting_ != nullptr) {
                drafting_->_append_user_draft_token(event.text);
            }
            break;
        case GenerationEventKind::draft_done:
        case GenerationEventKind::draft_error:
            finish_draft(event);
            break;
    }
}

void GenerationPipeline::_safe_output_ui_call(const GenerationEvent& event,
                                              const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& error) {
        last_output_queue_error_ = OutputQueueError{
            event.generation_id, std::string(event_kind_name(event.kind)), error.what()};
    }
}

std::optional<bool> GenerationPipeline::end_generation(const GenerationEvent& event) {
    if (!_release_generation(event.generation_id)) {
        return std::nullopt;
    }
    const bool current = generation_conversation_is_current();
    reset_after_generation();
    _safe_output_ui_call(event, [&] { view_.set_send_button(true, "Send"); });
    return current;
}

void GenerationPipeline::finish_chat(const GenerationEvent& event) {
    const auto current = end_generation(event);
    if (!current) {
        return;
    }
    if (const Json& id = record_field(event.value, "id"); event.figures && id.is_number_integer()) {
        state_.reply_figures[id.get<std::int64_t>()] = *event.figures;
    }
    if (*current) {
        // The worker stored the reply; the in-memory list follows the store.
        Json record = event.value;
        record.erase("conversation_id");
        if (!holds_message(state_.messages, record_field(record, "id"))) {
            state_.messages.push_back(std::move(record));
        }
        _safe_output_ui_call(event, [&] { view_._render_message_history(); });
    }
    _safe_output_ui_call(event, [&] { view_._render_active_group_cast(); });
    _safe_output_ui_call(event, [&] { view_.refresh_conversation_list(); });
    _safe_output_ui_call(event, [&] { view_._sync_chat_history_toolbar(); });
}

void GenerationPipeline::fail_chat(const GenerationEvent& event) {
    const auto current = end_generation(event);
    if (!current) {
        return;
    }
    if (*current) {
        _safe_output_ui_call(event, [&] {
            view_.write_chat(std::nullopt, config::sanitize_model_display_text(event.text),
                             std::nullopt);
        });
    }
    _safe_output_ui_call(event, [&] { view_._render_active_group_cast(); });
    _safe_output_ui_call(event, [&] { view_._sync_chat_history_toolbar(); });
}

void GenerationPipeline::finish_draft(const GenerationEvent& event) {
    if (!end_generation(event)) {
        return;
    }
    const bool failed = event.kind == GenerationEventKind::draft_error;
    if (drafting_ != nullptr) {
        _safe_output_ui_call(event, [&] {
            drafting_->_finish_user_draft(failed ? std::nullopt : std::optional(event.text),
                                          failed);
        });
    }
    _safe_output_ui_call(event, [&] { view_._sync_chat_history_toolbar(); });
    if (failed) {
        _safe_output_ui_call(event, [&] {
            view_.show_error("Could not write as user",
                             config::sanitize_model_display_text(event.text));
        });
    }
}

}  // namespace quellor::chat
