#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/group_snapshot.h"
#include "config/json_format.h"
#include "config/settings.h"
#include "store/character_store.h"
#include "store/persona_store.h"

namespace quellor::chat {

using config::Json;

// How a chat is set up before its first message, and how saved conversations are described.
// Pure rules over records and stores; no widgets. Any thread.

// The scenario choices of a character: its object scenarios (copied, in order) and then the
// "Open conversation" choice with the character's opening message.
std::vector<Json> scenario_choices(const Json& character);
// The key under which the last chosen scenario is remembered: the character's id, or one
// shared key for characters without one.
std::string scenario_memory_key(const Json& character);
// The title line of the carousel: "{position} of {count}   ·   {title}".
std::string scenario_title_line(std::size_t index, std::size_t count, const Json& choice);

// The character a new chat starts with: the last chat character, else the built-in character,
// else the first; null for an empty library.
Json preferred_new_chat_character(const std::vector<Json>& characters,
                                  const config::AppSettings& settings);

// A stored persona snapshot joined with the local persona's portrait: found by `persona_id`,
// then by the snapshot's id, then by a name that exactly one local persona has.
Json hydrate_persona_artwork(const store::PersonaStore& personas, const Json& snapshot,
                             const std::optional<std::string>& persona_id);
// The same from what the persona store holds in memory; none when a file would have to be read.
std::optional<Json> hydrate_persona_artwork_cached(const store::PersonaStore& personas,
                                                   const Json& snapshot,
                                                   const std::optional<std::string>& persona_id);

// Who a saved conversation is with and as whom: what loading it sets up besides its messages.
struct ConversationIdentity {
    std::optional<GroupSnapshot> group;
    Json character;  // the stored character, the group host's copy, or null
    Json scenario;   // the stored scenario (the group's), or null
    Json persona;    // the stored persona snapshot joined with its local artwork, or null
};
// Reads what it needs from the stores (a character file, persona files): off the UI thread.
ConversationIdentity conversation_identity(const Json& conversation,
                                           const store::CharacterStore& characters,
                                           const store::PersonaStore& personas);
// The same from what the stores hold in memory; none when a file would have to be read.
std::optional<ConversationIdentity> conversation_identity_cached(
    const Json& conversation, const store::CharacterStore& characters,
    const store::PersonaStore& personas);

// The status line of a group chat: "Group · {count} characters · Host: {name}".
std::string group_status_line(const GroupSnapshot& group, const Json& character);
// The status line of a loaded one-to-one conversation: the character's name (or "Character",
// or "Assistant" without a character), then "  ·  {scenario title}" when a scenario is set.
std::string conversation_status_line(const Json& character, const Json& scenario);

// One saved conversation's card texts and portrait, from its stored row.
struct CardPortrait {
    std::optional<std::filesystem::path> path;
    std::string name;               // initials are made from it
    std::string fallback_initials;  // when the name yields none
};
std::string conversation_card_identity(const Json& row, const store::CharacterStore& characters);
CardPortrait conversation_card_portrait_info(const Json& row,
                                             const store::CharacterStore& characters);
// "Today at 9:05 PM", "Yesterday at 1:05 PM", "Mar 5" or "Mar 5, 2024", in local time seen
// from `now`; empty when `value` is not an ISO-8601 timestamp.
std::string conversation_updated_label(const Json& value,
                                       std::chrono::system_clock::time_point now);
// The meta line of a card: identity and label joined by "  ·  ", leaving out an empty one.
std::string conversation_meta_line(const std::string& identity, const std::string& label);
// "1 conversation", "{count} conversations".
std::string conversation_count_text(std::size_t count);

// A conversation row's group snapshot: the parsed `group_snapshot`, else `group_json` parsed;
// empty when neither reads.
GroupSnapshot row_group_snapshot(const Json& row);

}  // namespace quellor::chat
