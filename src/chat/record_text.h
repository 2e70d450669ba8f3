#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_format.h"

namespace quellor::chat {

using config::Json;

// Reading fields of open records (characters, personas, scenarios, messages) as prompt text.
// Shared by the prompt builders and the conversation operations; pure and thread-free.

// The value of `key`, or null when the record is not an object or lacks the key.
const Json& record_field(const Json& record, std::string_view key);
// A stored value as text: strings as they are, null as empty, other values in JSON form.
std::string value_text(const Json& value);
// The field as text when it is given, else `fallback`.
std::string field_or(const Json& record, std::string_view key, std::string_view fallback);
// The field as text when the key is present and not null, else `fallback`.
std::string present_field_or(const Json& record, std::string_view key, std::string_view fallback);
// A number cut to its whole part, or a text holding a whole number; none otherwise.
std::optional<long long> whole_number(const Json& value);
// A list as "\n- a\n- b"; any other value as text.
std::string list_or_text(const Json& value);

// Every run of white space collapsed to one blank, the ends trimmed.
std::string collapse_whitespace(std::string_view text);
// Line breaks turned into blanks, trimmed, cut to `max_chars` characters.
std::string one_line_prefix(std::string_view text, std::size_t max_chars);
// `text` trimmed; when it has more than `max_chars` characters, its first `keep_chars`
// characters, trimmed again, followed by "…".
std::string shorten_with_ellipsis(std::string_view text, std::size_t max_chars,
                                  std::size_t keep_chars);
// Joins the non-empty parts with `separator`.
std::string join_given(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace quellor::chat
