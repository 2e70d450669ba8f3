#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "chat/card_macros.h"
#include "chat/group_snapshot.h"
#include "config/json_format.h"
#include "config/settings.h"

namespace quellor::chat {

using config::Json;

// Everything a request to the engine is built from. The UI thread copies it from the chat
// state when a generation starts, so the worker reads its own copy.
struct PromptState {
    config::AppSettings settings = Json::object();
    Json persona;    // PersonaRecord, null when none is active
    Json character;  // CharacterRecord, null when none is selected
    Json scenario;   // the chosen scenario object, null for an open conversation
    std::optional<GroupSnapshot> group;
    std::vector<Json> messages;  // in-memory MessageRecords, in order
};

// The prompts and message lists sent to the engine: pure functions of the state they are
// given, rebuilt for every request and never stored. Any thread.
class Prompts {
  public:
    explicit Prompts(const PromptState& state) : state_(state) {}

    // The one-to-one system prompt; may be empty.
    std::string build_runtime_system_prompt() const;
    // The card's `post_history_instructions` of `character`, ready to follow the history as a
    // system message; empty when it has none.
    std::string post_history_instructions(const Json& character) const;
    // What the card placeholders stand for: `speaking_character`'s name (the current character's
    // when null) and the persona's name.
    MacroNames macro_names(const Json& speaking_character = Json()) const;
    // `context_length` as a whole number from 1024 to 131072 (8192 when unreadable).
    int _safe_context_length() const;

    // Group chats.
    std::string _group_character_prompt(const GroupParticipant& participant) const;
    Json _group_api_messages() const;
    // The last `limit` lines of the group conversation; with a token budget, only the newest
    // lines that fit it (the newest cut to fit when it alone does not).
    std::string _group_transcript(std::size_t limit = 14,
                                  std::optional<std::size_t> token_budget = std::nullopt) const;
    // The router's prompt, sized for the router's context window: the instructions and the cast
    // always, then as much of the recent conversation as fits.
    std::string group_router_prompt() const;
    // The router's context window: the chat's, at most ROUTER_MAX_CONTEXT tokens.
    int router_context_length() const;
    // The router's cast line "P{n}: {name} — {summary}".
    static std::string router_cast_line(std::size_t number, const GroupParticipant& participant,
                                        const std::string& user_name = "You");

    // Drafting the user's next turn.
    std::string _user_draft_system_prompt() const;
    Json _user_draft_api_messages() const;

  private:
    const PromptState& state_;
};

inline constexpr int ROUTER_MAX_CONTEXT = 4096;
inline constexpr int ROUTER_REPLY_TOKENS = 12;
inline constexpr const char* GROUP_ROUTER_SYSTEM_PROMPT =
    "You are a silent turn-selection router for a multi-character roleplay.";
inline constexpr const char* USER_DRAFT_REQUEST =
    "Draft the user Persona's next message now. Return only the message that should appear in "
    "the input box.";

}  // namespace quellor::chat
