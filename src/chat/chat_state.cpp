#include "chat/chat_state.h"

#include "chat/record_text.h"

namespace quellor::chat {

const config::AppSettings& ChatState::settings() const {
    static const config::AppSettings empty = Json::object();
    return config != nullptr ? *config : empty;
}

bool ChatState::has_character_or_group() const {
    return current_group.has_value() || current_character.is_object();
}

PromptState ChatState::prompt_state() const {
    return PromptState{settings(),       current_persona, current_character,
                       current_scenario, current_group,   messages};
}

store::MessageRecord in_memory_message(const store::MessageRecord& stored) {
    Json record = Json::object();
    record["id"] = record_field(stored, "id");
    record["role"] = record_field(stored, "role");
    record["content"] = value_text(record_field(stored, "content"));
    record["speaker_id"] = record_field(stored, "speaker_id");
    record["speaker_name"] = record_field(stored, "speaker_name");
    record["sort_order"] = record_field(stored, "sort_order");
    return record;
}

std::vector<store::MessageRecord> load_in_memory_messages(const store::ConversationStore& store,
                                                          const std::string& conversation_id) {
    std::vector<store::MessageRecord> messages;
    for (const Json& stored : store.load_messages(conversation_id)) {
        messages.push_back(in_memory_message(stored));
    }
    return messages;
}

std::string user_speaker_name(const Json& persona) {
    return field_or(persona, "name", "You");
}

std::string turn_role_for_speaker(const std::string& speaker, const Json& persona) {
    return speaker == user_speaker_name(persona) ? "user" : "assistant";
}

std::string transcript_speaker_name(const store::MessageRecord& message, const Json& persona,
                                    const Json& character) {
    if (value_text(record_field(message, "role")) == "user") {
        return field_or(message, "speaker_name", user_speaker_name(persona));
    }
    return field_or(message, "speaker_name", field_or(character, "name", "Assistant"));
}

void ChatView::run_store_write(std::function<void()> write,
                               std::function<void(std::exception_ptr)> done) {
    std::exception_ptr failure;
    try {
        write();
    } catch (...) {
        failure = std::current_exception();
    }
    done(failure);
}

bool ready_for_new_turn(const ChatState& state, ChatView& view) {
    if (state.busy() || state.loading_messages) {
        return false;
    }
    if (!state.has_character_or_group()) {
        view.open_chat_character_selector();
        return false;
    }
    return true;
}

}  // namespace quellor::chat
