#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_state.h"

namespace quellor::chat {

class GenerationPipeline;

// Write-as-user: the model drafts the user's next turn into the composer. Nothing is sent or
// stored. UI thread; the draft itself runs as a "user_draft" generation of the pipeline.
class UserDrafting {
  public:
    UserDrafting(ChatState& state, ChatView& view, GenerationPipeline& pipeline);
    ~UserDrafting();
    UserDrafting(const UserDrafting&) = delete;
    UserDrafting& operator=(const UserDrafting&) = delete;

    void draft_user_message();
    void _append_user_draft_token(const std::string& text);
    void _finish_user_draft(const std::optional<std::string>& final_text, bool restore_if_empty);

    // The labels a draft may start with, in the order they are tried.
    std::vector<std::string> speaker_labels() const;
    // Trims `text` and removes one leading "{label}:" (any letter case, optional blanks).
    static std::string strip_speaker_label(std::string_view text,
                                           const std::vector<std::string>& labels);

  private:
    ChatState& state_;
    ChatView& view_;
    GenerationPipeline& pipeline_;
};

}  // namespace quellor::chat
