#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quellor::config {

using Json = nlohmann::ordered_json;

// The three JSON text forms the files use. Invalid UTF-8 in strings is replaced, never fatal.
// Settings file: two-space indent, non-ASCII written as \u escapes, keys in order.
std::string dump_settings_json(const Json& value);
// Record files (character.json, persona.json, caches): two-space indent, UTF-8 as is,
// no newline after the closing brace.
std::string dump_record_json(const Json& value);
// Snapshots stored in the database: one line, ", " between items and ": " after keys.
std::string dump_snapshot_json(const Json& value);

// Whether a stored value counts as given: not null, false, zero, empty text or an empty
// collection (how the record files have always been read).
bool is_truthy(const Json& value);

// Deeper nesting than any file of ours needs; copying, comparing and writing values recurse, so
// a hostile file nested far deeper would exhaust the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses UTF-8 JSON text; returns a discarded value (is_discarded()) on any error, including
// nesting deeper than MAX_JSON_DEPTH.
Json parse_json_or_discarded(const std::string& text);

}  // namespace quellor::config
