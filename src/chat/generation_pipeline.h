#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_state.h"
#include "chat/generation_control.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"

namespace quellor::chat {

class UserDrafting;

// A failure met while applying generation events; recorded, never shown.
struct OutputQueueError {
    std::optional<std::uint64_t> generation_id;
    std::string kind;
    std::string message;
};

// Sending a message, the one active generation and its worker threads, the event pump and
// Stop. All public methods run on the UI thread; workers run GenerationWorker on their own
// threads and report only through the control's event queue.
class GenerationPipeline {
  public:
    GenerationPipeline(ChatState& state, ChatView& view,
                       std::shared_ptr<const store::ConversationStore> store,
                       std::shared_ptr<const store::PersonaStore> personas);
    // Stops the active generation and joins every worker; a stop breaks any blocked read.
    ~GenerationPipeline();
    GenerationPipeline(const GenerationPipeline&) = delete;
    GenerationPipeline& operator=(const GenerationPipeline&) = delete;

    // Stores the composer's message through the view's store write (the composer waits,
    // showing "Saving…"), then starts the reply; a failed write gives the text back.
    void send_message();
    // Creates the stored conversation on first use; `first_user_message` gives the title.
    void ensure_conversation(const std::optional<std::string>& first_user_message);
    // Starts a generation (chat: ask_model; user_draft: ask_user_draft); returns its id.
    std::uint64_t _launch_model_generation(GenerationMode mode = GenerationMode::chat);
    void stop_generation();
    bool _release_generation(std::uint64_t generation_id);

    // One pump run: applies up to OUTPUT_QUEUE_BATCH events, schedules the next run through
    // the view and returns its delay.
    std::chrono::milliseconds process_queue();
    void _process_output_event(const GenerationEvent& event);

    const std::optional<OutputQueueError>& _last_output_queue_error() const {
        return last_output_queue_error_;
    }
    const std::shared_ptr<GenerationControl>& control() const { return control_; }
    const store::ConversationStore& store() const { return *store_; }
    // Worker threads that have not finished yet.
    std::size_t running_workers() const;

    // Draft events are applied by the drafting unit, which registers itself here.
    void attach_drafting(UserDrafting* drafting) { drafting_ = drafting; }

    // The title of a new one-to-one conversation from its first message.
    static std::string conversation_title(const std::string& first_user_message);

  private:
    // What Send writes before the reply starts, gathered on the UI thread and written on a
    // worker: the conversation when the chat has none yet, then the user's message.
    struct TurnWrite {
        std::string typed;  // the composer's text, given back when the write fails
        std::string text;
        std::string speaker_name;
        std::uint64_t chat_serial = 0;
        std::optional<std::string> conversation_id;  // none: `conversation` is created first
        store::NewConversation conversation;
        std::vector<store::MessageRecord> openings;
        // Filled in by the write.
        std::optional<std::string> created_id;
        std::vector<store::MessageRecord> created_messages;
        Json user_message;
    };
    // The fields of the conversation a chat's first turn creates, and the opening lines shown
    // before it existed.
    void conversation_to_create(TurnWrite& turn) const;
    // Creates the conversation with its opening lines. Any thread.
    static void create_conversation(const store::ConversationStore& store, TurnWrite& turn);
    // Creates the conversation when needed, then stores the user's message. Any thread.
    static void write_turn(const store::ConversationStore& store, TurnWrite& turn);
    void adopt_created_conversation(const TurnWrite& turn);
    // Whether the chat a turn was sent from is still the one shown.
    bool shows_chat_of(const TurnWrite& turn) const;
    void finish_send(const TurnWrite& turn);
    void fail_send(const TurnWrite& turn, std::exception_ptr failure);

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void reap_finished_workers();
    void reset_after_generation();
    bool generation_conversation_is_current() const;
    // Releases a finishing event's generation and resets the flags and the Send button: none
    // when it was no longer active, else whether its conversation is still the current one.
    std::optional<bool> end_generation(const GenerationEvent& event);
    void finish_chat(const GenerationEvent& event);
    void fail_chat(const GenerationEvent& event);
    void finish_draft(const GenerationEvent& event);
    // Runs one UI step; a failure is recorded and the caller goes on with the next step.
    void _safe_output_ui_call(const GenerationEvent& event, const std::function<void()>& step);

    ChatState& state_;
    ChatView& view_;
    std::shared_ptr<const store::ConversationStore> store_;
    std::shared_ptr<const store::PersonaStore> personas_;
    std::shared_ptr<GenerationControl> control_ = std::make_shared<GenerationControl>();
    UserDrafting* drafting_ = nullptr;
    std::vector<Worker> workers_;
    // The conversation the active chat generation was launched for (UI thread only).
    std::optional<std::string> generation_conversation_id_;
    std::optional<OutputQueueError> last_output_queue_error_;
};

}  // namespace quellor::chat
