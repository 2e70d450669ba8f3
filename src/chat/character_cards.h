#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_format.h"

namespace quellor::chat {

using config::Json;

// The text rules of the character cards (local and catalog) and the character pages. Pure and
// thread-free; the widgets only lay out what these return.

// Columns of the card grid for a main window `window_width` pixels wide: 4 from 1500, 3 from
// 1120, otherwise 2.
int card_column_count(int window_width);

// The value as text (empty for null), every run of white space collapsed to one blank and
// trimmed; longer than `limit` characters it keeps `limit` - 1, trimmed, and gains "…".
std::string card_clean_text(const Json& value, std::size_t limit = 180);

// The line that invites a user into a character or catalog entry: the first non-empty hook,
// scenario text, opening message, summary or description, else `fallback`, else a standard line.
std::string card_hook(const Json& source, std::string_view fallback = {});
inline constexpr std::string_view CARD_HOOK_FALLBACK = "Open the character to learn more.";

// Up to `limit` tags from `tags` (or `genres` when that is empty), the category first,
// duplicates dropped without regard to case.
std::vector<std::string> card_tags(const Json& source, const std::optional<std::string>& category,
                                   std::size_t limit = 3);

// `publishing.status` ("private" when missing) with `_` as blanks and each word capitalised.
std::string publication_status_text(const Json& character);

// The signals of a catalog entry's statistics joined by "  ·  ": "★ 4.5 (2,500)" when rated,
// "{n} installs" when installed; empty when neither.
std::string card_signals(const Json& stats);

}  // namespace quellor::chat
