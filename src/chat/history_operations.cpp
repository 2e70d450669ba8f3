#include "chat/history_operations.h"

#include "chat/generation_pipeline.h"
#include "chat/record_text.h"
#include "config/text.h"

namespace quellor::chat {

namespace {
std::string plural(std::int64_t count) {
    return count == 1 ? "" : "s";
}

std::int64_t message_id_of(const Json& message) {
    const Json& id = record_field(message, "id");
    return id.is_number_integer() ? id.get<std::int64_t>() : 0;
}
}  // namespace

HistoryOperations::HistoryOperations(ChatState& state, ChatView& view, GenerationPipeline& pipeline,
                                     std::shared_ptr<const store::ConversationStore> store)
    : state_(state), view_(view), pipeline_(pipeline), store_(std::move(store)) {}

bool HistoryOperations::_history_action_ready() {
    if (!state_.current_conversation_id || state_.loading_messages) {
        return false;
    }
    if (state_.busy()) {
        view_.show_info("Response in progress",
                        "Wait for the current response to finish before changing history.");
        return false;
    }
    return true;
}

std::optional<store::MessageRecord> HistoryOperations::_history_message(
    std::int64_t message_id) const {
    if (!state_.current_conversation_id) {
        return std::nullopt;
    }
    return store_->get_message(*state_.current_conversation_id, message_id);
}

std::vector<store::MessageRecord>& HistoryOperations::_reload_current_messages() {
    state_.messages = state_.current_conversation_id
                          ? load_in_memory_messages(*store_, *state_.current_conversation_id)
                          : std::vector<store::MessageRecord>{};
    return state_.messages;
}

std::optional<store::MessageRecord> HistoryOperations::_latest_history_message() const {
    if (!state_.current_conversation_id) {
        return std::nullopt;
    }
    return store_->latest_message(*state_.current_conversation_id);
}

void HistoryOperations::reload_render_refresh() {
    _reload_current_messages();
    view_._render_message_history();
    view_.refresh_conversation_list();
}

void HistoryOperations::retry_message(std::int64_t message_id) {
    if (!_history_action_ready()) {
        return;
    }
    const auto message = _history_message(message_id);
    if (!message || value_text(record_field(*message, "role")) != "assistant") {
        return;
    }
    const Json& speaker = record_field(*message, "speaker_id");
    const auto speaker_id = speaker.is_null() ? std::nullopt : std::optional(value_text(speaker));
    store_->delete_messages_from(*state_.current_conversation_id, message_id, true);
    reload_render_refresh();
    _begin_history_regeneration(speaker_id);
}

void HistoryOperations::_begin_history_regeneration(const std::optional<std::string>& speaker_id) {
    if (!state_.current_conversation_id || state_.busy()) {
        return;
    }
    if (state_.current_group && speaker_id && state_.current_group->participant(*speaker_id)) {
        state_.pending_group_speaker_key = speaker_id;
    }
    state_.generating = true;
    view_._sync_chat_history_toolbar();
    view_.set_send_button(false, "Thinking\u2026");
    if (!state_.current_group) {
        view_.write_chat(field_or(state_.current_character, "name", "Assistant"), "",
                         std::string("assistant"));
    }
    pipeline_._launch_model_generation();
}

std::optional<MessageEditRequest> HistoryOperations::edit_message(std::int64_t message_id) {
    if (!_history_action_ready()) {
        return std::nullopt;
    }
    const auto message = _history_message(message_id);
    if (!message) {
        return std::nullopt;
    }
    MessageEditRequest request;
    request.conversation_id = *state_.current_conversation_id;
    request.message_id = message_id;
    request.content = value_text(record_field(*message, "content"));
    request.user_turn = value_text(record_field(*message, "role")) == "user";
    request.speaker_line =
        request.user_turn
            ? "Your message"
            : transcript_speaker_name(*message, state_.current_persona, state_.current_character) +
                  "'s message";
    request.later_count = store_->count_messages_from(request.conversation_id, message_id, false);
    if (request.later_count > 0) {
        request.warning = "Saving this edit will remove " + std::to_string(request.later_count) +
                          " later message" + plural(request.later_count) +
                          ", because they were based on the old conversation history.";
    }
    return request;
}

std::optional<MessageEditRequest> HistoryOperations::edit_latest_message() {
    if (!_history_action_ready()) {
        return std::nullopt;
    }
    const auto latest = _latest_history_message();
    return latest ? edit_message(message_id_of(*latest)) : std::nullopt;
}

std::optional<UserNotice> HistoryOperations::save_message_edit(const MessageEditRequest& request,
                                                               const std::string& text,
                                                               bool regenerate) {
    const std::string content = config::trim(text);
    if (content.empty()) {
        return UserNotice{"Message required",
                          "A saved message cannot be empty. Use Delete instead."};
    }
    // The editor stays open while the user chats on; history must not change under a reply.
    if (state_.busy()) {
        return UserNotice{"Response in progress",
                          "Wait for the current response to finish before changing history."};
    }
    // The editor is not modal: the message may have been removed while it was open.
    if (!store_->update_message_and_truncate_after(request.conversation_id, request.message_id,
                                                   content)) {
        return UserNotice{"Message removed",
                          "This message was removed from the chat while you were editing it, so "
                          "the edit cannot be saved. Your text is still here to copy."};
    }
    if (state_.current_conversation_id != request.conversation_id) {
        view_.refresh_conversation_list();
        return std::nullopt;
    }
    reload_render_refresh();
    if (regenerate && request.user_turn) {
        _begin_history_regeneration();
    }
    return std::nullopt;
}

void HistoryOperations::delete_message_from_here(std::int64_t message_id) {
    if (!_history_action_ready()) {
        return;
    }
    const std::string& conversation_id = *state_.current_conversation_id;
    const std::int64_t count = store_->count_messages_from(conversation_id, message_id, true);
    if (count == 0) {
        return;
    }
    const auto message = _history_message(message_id);
    if (!message) {
        return;
    }
    const std::int64_t later = count - 1;
    const std::string speaker =
        transcript_speaker_name(*message, state_.current_persona, state_.current_character);
    std::string question =
        later > 0 ? "Delete this " + speaker + " message and the " + std::to_string(later) +
                        " later message" + plural(later) +
                        "?\n\nEverything after this point depends on the history being removed."
                  : "Delete this message from " + speaker + "?";
    question += "\n\nThis cannot be undone.";
    if (!view_.ask_yes_no("Delete message", question)) {
        return;
    }
    store_->delete_messages_from(conversation_id, message_id, true);
    reload_render_refresh();
}

void HistoryOperations::remove_latest_message() {
    if (!_history_action_ready()) {
        return;
    }
    const auto latest = _latest_history_message();
    if (!latest) {
        return;
    }
    store_->delete_messages_from(*state_.current_conversation_id, message_id_of(*latest), true);
    reload_render_refresh();
}

void HistoryOperations::retry_latest_message() {
    if (!_history_action_ready()) {
        return;
    }
    const auto latest = _latest_history_message();
    if (!latest) {
        return;
    }
    if (value_text(record_field(*latest, "role")) == "assistant") {
        retry_message(message_id_of(*latest));
        return;
    }
    _reload_current_messages();
    view_._render_message_history();
    _begin_history_regeneration();
}

HistoryToolbarState HistoryOperations::toolbar_state_for(bool generating, bool conversation_open,
                                                         std::int64_t stored_messages,
                                                         bool character_or_group,
                                                         bool composer_exists) {
    const bool history = !generating && conversation_open && stored_messages > 0;
    return HistoryToolbarState{history, generating, history,
                               !generating && character_or_group && composer_exists, history};
}

HistoryToolbarState HistoryOperations::chat_history_toolbar_state(bool composer_exists) const {
    std::int64_t stored = 0;
    if (state_.current_conversation_id && !state_.busy() && !state_.loading_messages) {
        stored = store_->count_messages(*state_.current_conversation_id);
    }
    HistoryToolbarState on =
        toolbar_state_for(state_.busy(), state_.current_conversation_id.has_value(), stored,
                          state_.has_character_or_group(), composer_exists);
    on.stop = state_.generating;  // a message being stored cannot be stopped
    on.write_as_user = on.write_as_user && !state_.loading_messages;
    return on;
}

}  // namespace quellor::chat
