#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chat/group_snapshot.h"
#include "chat/prompts.h"
#include "chat/reply_figures.h"
#include "config/json_format.h"
#include "config/settings.h"
#include "store/conversation_store.h"

namespace quellor::chat {

using config::Json;

// The chat's share of the controller state: the open conversation, its identity (character,
// scenario, persona, group), the group selection and the UI-thread side of generations.
// Owned by the controller and touched only on the UI thread; workers get a PromptState copy.
struct ChatState {
    const config::AppSettings* config = nullptr;   // the controller's settings; may be null
    std::optional<std::string> selected_model_id;  // MODEL_CHOICES key
    std::optional<std::string> active_model;       // the engine tag in use

    Json current_character;  // CharacterRecord or null
    Json current_scenario;   // scenario object or null
    Json current_persona;    // PersonaRecord or null
    std::optional<GroupSnapshot> current_group;

    std::vector<GroupParticipant> group_selection;
    std::optional<std::string> group_host_key;
    std::optional<std::string> pending_group_speaker_key;
    std::optional<std::string> current_generation_speaker;

    std::optional<std::string> current_conversation_id;
    std::vector<store::MessageRecord> messages;  // in-memory records, in order
    // The figures of every reply finished in this run, by message id; never stored.
    std::map<std::int64_t, ReplyFigures> reply_figures;

    bool generating = false;
    // The user's sent text while it is being stored off the UI thread; the reply starts after.
    std::optional<std::string> saving_text;
    // Bumped each time the page sets up another chat, so a late result for the one before is
    // not applied to it.
    std::uint64_t chat_serial = 0;
    // A long conversation's messages are being read on a worker: `messages` is not complete
    // yet, so nothing may send, draft or change history until they arrive.
    bool loading_messages = false;
    std::string _draft_generation_original_text;
    std::string _draft_generation_text;

    const config::AppSettings& settings() const;
    // A reply or draft runs, or the user's message is being stored: no new turn, history change
    // or chat switch now.
    bool busy() const { return generating || saving_text.has_value(); }
    bool has_character_or_group() const;
    // A copy of what the prompts are built from.
    PromptState prompt_state() const;
};

// The in-memory form of a stored message: id, role, content, speaker_id, speaker_name,
// sort_order.
store::MessageRecord in_memory_message(const store::MessageRecord& stored);
std::vector<store::MessageRecord> load_in_memory_messages(const store::ConversationStore& store,
                                                          const std::string& conversation_id);

// The role of a new transcript turn headed by `speaker`: "user" when it is the persona's name
// ("You" without a persona), else "assistant".
std::string turn_role_for_speaker(const std::string& speaker, const Json& persona);
// How the transcript names a message's speaker.
std::string transcript_speaker_name(const store::MessageRecord& message, const Json& persona,
                                    const Json& character);
// The name on the user's own messages: the persona's `name`, or "You".
std::string user_speaker_name(const Json& persona);

// What the chat page does for the conversation engine. Implemented by the Qt chat page (and by
// a recording double in tests); every call comes on the UI thread. Methods acting on widgets
// that are gone do nothing.
class ChatView {
  public:
    virtual ~ChatView() = default;

    // Transcript: a new streaming turn (with a speaker) or text appended to it / a notice.
    virtual void write_chat(const std::optional<std::string>& speaker, const std::string& text,
                            const std::optional<std::string>& role) = 0;
    // The streamed reply of a conversation that is not shown (a new speaker, or text appended
    // to its turn): kept so that showing that conversation again before the reply is stored
    // shows all of it.
    virtual void follow_hidden_reply(const std::string& conversation_id,
                                     const std::optional<std::string>& speaker,
                                     const std::string& text) = 0;
    // Redraws the transcript from ChatState::messages; also syncs the history toolbar.
    virtual void _render_message_history() = 0;
    virtual void _render_active_group_cast() = 0;
    virtual void _sync_chat_history_toolbar() = 0;
    virtual void refresh_conversation_list() = 0;
    virtual void set_send_button(bool enabled, const std::string& text) = 0;
    virtual void show_chat_title(const std::string& title) = 0;
    virtual void _set_chat_setup_locked(bool locked) = 0;
    virtual void open_chat_character_selector() = 0;

    // Composer.
    virtual bool composer_exists() const = 0;
    virtual std::string composer_text() const = 0;
    virtual void _set_composer_text(const std::string& text, bool editable) = 0;
    virtual void set_composer_editable(bool editable) = 0;
    // Appends at the end of a read-only composer and scrolls to it.
    virtual void append_composer_text(const std::string& text) = 0;
    virtual void focus_composer() = 0;

    // Message boxes of the main window.
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
    virtual void show_info(const std::string& title, const std::string& text) = 0;
    virtual void show_error(const std::string& title, const std::string& text) = 0;

    // Keeps exactly one pending pump callback that calls GenerationPipeline::process_queue.
    virtual void _schedule_output_queue_pump(std::chrono::milliseconds delay, bool restart) = 0;

    // Runs `write` (which owns what it touches) where waiting on the database cannot freeze the
    // window, then `done` on the UI thread with what `write` threw, null when it succeeded. The
    // page runs it on a worker and drops `done` once it is gone; headless callers run it here.
    virtual void run_store_write(std::function<void()> write,
                                 std::function<void(std::exception_ptr)> done);
};

// Whether a message or a draft may start now: not while the chat is busy, and without a
// character or group the character selector opens instead.
bool ready_for_new_turn(const ChatState& state, ChatView& view);

}  // namespace quellor::chat
