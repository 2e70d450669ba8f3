/*
 * Writes JSON values as text in two indented styles and one single-line style, judges whether a
 * value counts as true, and parses text without throwing on bad syntax. The parser is reached only
 * after a scan of the nesting depth, which also bounds the recursion of append_snapshot for values
 * that were parsed here.
 */
#include "config/json_format.h"

namespace quellor::config {

namespace {
// Replaces invalid UTF-8 with U+FFFD; the library's default handler would throw from dump.
constexpr auto kReplaceInvalid = Json::error_handler_t::replace;

// Written by hand because dump offers either compact text or line breaks, not one line with
// spaces: an object holding the list 1, 2 under "a" becomes {"a": [1, 2]}.
void append_snapshot(const Json& value, std::string& out) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out.append(", ");
            }
            first = false;
            // Wrapping the key in a Json value gets it quoted and escaped by the library.
            out.append(Json(key).dump(-1, ' ', false, kReplaceInvalid));
            out.append(": ");
            append_snapshot(item, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out.append(", ");
            }
            first = false;
            append_snapshot(item, out);
        }
        out.push_back(']');
    } else {
        out.append(value.dump(-1, ' ', false, kReplaceInvalid));
    }
}
// Whether arrays and objects in `text` nest deeper than `limit`. Brackets inside strings do not
// count; for valid JSON this is exactly its depth, and invalid JSON is refused by the parser.
bool nesting_deeper_than(const std::string& text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The count is raised before the test: with a limit of 2, "[[" passes and the third
            // "[" returns true.
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}
}  // namespace

std::string dump_settings_json(const Json& value) {
    // The third argument escapes non-ASCII characters, giving pure ASCII; dump_record_json passes
    // false and keeps them as UTF-8.
    return value.dump(2, ' ', true, kReplaceInvalid);
}

std::string dump_record_json(const Json& value) {
    return value.dump(2, ' ', false, kReplaceInvalid);
}

std::string dump_snapshot_json(const Json& value) {
    std::string out;
    append_snapshot(value, out);
    return out;
}

bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            // Only the length counts, so the texts "0" and "false" are true.
            return !value.get_ref<const std::string&>().empty();
        default:
            return !value.empty();
    }
}

Json parse_json_or_discarded(const std::string& text) {
    // Text that is too deep gives the same discarded value as a syntax error, so callers need a
    // single is_discarded check.
    if (nesting_deeper_than(text, MAX_JSON_DEPTH)) {
        return Json(Json::value_t::discarded);
    }
    return Json::parse(text, nullptr, false);
}

}  // namespace quellor::config
