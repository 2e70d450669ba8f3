#include "chat/user_drafting.h"

#include "chat/generation_pipeline.h"
#include "chat/record_text.h"
#include "config/text.h"

namespace quellor::chat {

namespace {
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The rest of `text` after `label` and a colon with optional blanks around it, or none.
std::optional<std::string_view> after_label(std::string_view text, std::string_view label) {
    // Compare as many characters as the label has, without regard to letter case.
    std::size_t label_chars = 0;
    for (const char c : label) {
        label_chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    const std::string prefix = config::utf8_prefix(text, label_chars);
    if (config::unicode_lower(prefix) != config::unicode_lower(label)) {
        return std::nullopt;
    }
    std::size_t i = prefix.size();
    while (i < text.size() && is_blank(text[i])) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') {
        return std::nullopt;
    }
    return text.substr(i + 1);
}
}  // namespace

UserDrafting::UserDrafting(ChatState& state, ChatView& view, GenerationPipeline& pipeline)
    : state_(state), view_(view), pipeline_(pipeline) {
    pipeline_.attach_drafting(this);
}

UserDrafting::~UserDrafting() {
    pipeline_.attach_drafting(nullptr);
}

void UserDrafting::draft_user_message() {
    if (!ready_for_new_turn(state_, view_)) {
        return;
    }
    const std::string text = view_.composer_text();
    if (!config::trim(text).empty() &&
        !view_.ask_yes_no("Replace unsent message?",
                          "Replace the text currently in the message box with a new AI-written "
                          "draft?")) {
        return;
    }
    state_._draft_generation_original_text = text;
    state_._draft_generation_text.clear();
    view_._set_composer_text("", false);
    state_.generating = true;
    view_._sync_chat_history_toolbar();
    view_.set_send_button(false, "Writing\u2026");
    pipeline_._launch_model_generation(GenerationMode::user_draft);
}

void UserDrafting::_append_user_draft_token(const std::string& text) {
    if (text.empty()) {
        return;
    }
    state_._draft_generation_text += text;
    view_.append_composer_text(text);
}

std::vector<std::string> UserDrafting::speaker_labels() const {
    std::vector<std::string> labels;
    std::string own = config::trim(value_text(record_field(state_.current_persona, "name")));
    if (own.empty()) {
        own = config::trim(value_text(record_field(state_.settings(), "user_name")));
    }
    if (!own.empty()) {
        labels.push_back(own);
    }
    labels.emplace_back("User");
    labels.emplace_back("You");
    return labels;
}

std::string UserDrafting::strip_speaker_label(std::string_view text,
                                              const std::vector<std::string>& labels) {
    const std::string trimmed = config::trim(text);
    for (const std::string& label : labels) {
        if (const auto rest = after_label(trimmed, label)) {
            return config::trim(*rest);
        }
    }
    return trimmed;
}

void UserDrafting::_finish_user_draft(const std::optional<std::string>& final_text,
                                      bool restore_if_empty) {
    const std::string cleaned =
        strip_speaker_label(final_text.value_or(state_._draft_generation_text), speaker_labels());
    if (final_text) {
        view_._set_composer_text(cleaned.empty() ? state_._draft_generation_original_text : cleaned,
                                 true);
    } else if (restore_if_empty && cleaned.empty()) {
        view_._set_composer_text(state_._draft_generation_original_text, true);
    } else {
        view_.set_composer_editable(true);
    }
    state_._draft_generation_original_text.clear();
    state_._draft_generation_text.clear();
    view_.focus_composer();
}

}  // namespace quellor::chat
