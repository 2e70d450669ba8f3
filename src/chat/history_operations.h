#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_state.h"
#include "store/conversation_store.h"

namespace quellor::chat {

class GenerationPipeline;

// The enabled state of the history toolbar's five buttons.
struct HistoryToolbarState {
    bool remove_latest = false;
    bool stop = false;
    bool retry_latest = false;
    bool write_as_user = false;
    bool edit_latest = false;

    bool operator==(const HistoryToolbarState&) const = default;
};

// What the message editor shows for one stored message.
struct MessageEditRequest {
    std::string conversation_id;
    std::int64_t message_id = 0;
    std::string content;
    bool user_turn = false;    // "Save & Regenerate" and "Save Only" instead of "Save"
    std::string speaker_line;  // "Your message" or "{speaker}'s message"
    std::int64_t later_count = 0;
    std::string warning;  // empty when no later message exists
};

// A refusal the UI shows as a message box.
struct UserNotice {
    std::string title;
    std::string text;
};

// Retrying, editing and deleting stored turns with everything after them, the shortcuts on
// the newest message, and the history toolbar's rule. UI thread.
class HistoryOperations {
  public:
    HistoryOperations(ChatState& state, ChatView& view, GenerationPipeline& pipeline,
                      std::shared_ptr<const store::ConversationStore> store);

    bool _history_action_ready();
    std::optional<store::MessageRecord> _history_message(std::int64_t message_id) const;
    std::vector<store::MessageRecord>& _reload_current_messages();
    std::optional<store::MessageRecord> _latest_history_message() const;

    void retry_message(std::int64_t message_id);
    void delete_message_from_here(std::int64_t message_id);
    void remove_latest_message();
    void retry_latest_message();
    // What the editor shows; none when history cannot change now or the message is gone.
    std::optional<MessageEditRequest> edit_message(std::int64_t message_id);
    std::optional<MessageEditRequest> edit_latest_message();
    // Saves an edit and truncates after it; a refusal (an empty text, a reply running, the
    // message removed meanwhile) keeps the editor open with its text.
    std::optional<UserNotice> save_message_edit(const MessageEditRequest& request,
                                                const std::string& text, bool regenerate);
    void _begin_history_regeneration(const std::optional<std::string>& speaker_id = std::nullopt);

    // The toolbar rule; the store is asked for the stored message count.
    HistoryToolbarState chat_history_toolbar_state(bool composer_exists) const;
    static HistoryToolbarState toolbar_state_for(bool generating, bool conversation_open,
                                                 std::int64_t stored_messages,
                                                 bool character_or_group, bool composer_exists);

  private:
    void reload_render_refresh();

    ChatState& state_;
    ChatView& view_;
    GenerationPipeline& pipeline_;
    std::shared_ptr<const store::ConversationStore> store_;
};

}  // namespace quellor::chat
