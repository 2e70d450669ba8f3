#pragma once

#include <string>
#include <vector>

#include "config/json_format.h"

namespace quellor::chat {

using config::Json;

// One lorebook entry chosen for a prompt.
struct LorebookText {
    std::string content;
    bool before_character = false;  // the entry asks to stand before the character's definition
};

// How many recent messages a book scans when it does not say.
inline constexpr std::size_t DEFAULT_LOREBOOK_SCAN_DEPTH = 4;

// The lorebook a character card brought (`character_book`), or null.
const Json& character_lorebook(const Json& character);

// "Lorebook · 3 entries" for a character whose card brought a lorebook; empty without one.
std::string lorebook_summary(const Json& character);

// The entries of `book` that apply to the conversation, in insertion order: `constant` entries
// always, `enabled: false` never, the others when one of their `keys` appears in the last
// `scan_depth` messages (and, for a `selective` entry with `secondary_keys`, one of those too),
// without regard to case unless the entry is `case_sensitive`. Entries that would take the
// book past its `token_budget` (counted as characters / 4) are left out. Pure, any thread.
std::vector<LorebookText> select_lorebook_entries(const Json& book,
                                                  const std::vector<Json>& messages);

}  // namespace quellor::chat
