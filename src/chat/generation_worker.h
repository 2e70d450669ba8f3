#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/generation_control.h"
#include "chat/prompts.h"
#include "store/conversation_store.h"

namespace quellor::chat {

// What a generation works from, copied on the UI thread at launch. The reply is stored only
// in `conversation_id`, whatever the UI shows meanwhile.
struct GenerationInput {
    PromptState prompt;
    std::string conversation_id;  // empty for drafts
    std::string model;            // the engine tag
    std::optional<std::string> pending_group_speaker_key;
};

// The texts workers report.
inline constexpr std::string_view NO_GROUP_SPEAKER_TEXT = "\n\nNo group speaker is available.\n";
inline constexpr std::string_view INCOMPLETE_REPLY_TEXT =
    "The local AI response ended before completion.";
inline constexpr std::string_view INCOMPLETE_DRAFT_TEXT =
    "The local AI draft ended before completion.";

// The body of one generation: talks to the engine, posts events and stores the finished
// reply. Runs on its own worker thread; it owns copies of everything it reads and shares the
// control and the store, so the UI side may go away while it runs.
class GenerationWorker {
  public:
    GenerationWorker(GenerationTicket ticket, GenerationInput input,
                     std::shared_ptr<const store::ConversationStore> store)
        : ticket_(std::move(ticket)), input_(std::move(input)), store_(std::move(store)) {}

    // The chat worker: a reply stored in the conversation and posted as token/done/error.
    void ask_model();
    // The drafting worker: fragments posted as draft_token, then draft_done or draft_error.
    void ask_user_draft();
    // The participant that speaks next, or none (only when cancelled or without participants).
    std::optional<GroupParticipant> _select_group_speaker();

  private:
    GenerationTicket ticket_;
    GenerationInput input_;
    std::shared_ptr<const store::ConversationStore> store_;
};

// The participant index (from 0) named by the first whole-word token P<n> of a router answer,
// or none when there is no such token or it names nobody of `participant_count`.
std::optional<std::size_t> parse_router_choice(std::string_view answer,
                                               std::size_t participant_count);

}  // namespace quellor::chat
