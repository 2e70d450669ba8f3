#include "chat/record_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "config/text.h"

namespace quellor::chat {

namespace {
const Json& null_json() {
    static const Json null_value;
    return null_value;
}

bool is_white_space(UChar32 c) {
    return c >= 0 && config::is_unicode_space(static_cast<char32_t>(c));
}
}  // namespace

const Json& record_field(const Json& record, std::string_view key) {
    if (!record.is_object()) {
        return null_json();
    }
    const auto it = record.find(key);
    return it == record.end() ? null_json() : *it;
}

std::string value_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return value.dump();
}

std::string field_or(const Json& record, std::string_view key, std::string_view fallback) {
    const Json& value = record_field(record, key);
    return config::is_truthy(value) ? value_text(value) : std::string(fallback);
}

std::string present_field_or(const Json& record, std::string_view key, std::string_view fallback) {
    const Json& value = record_field(record, key);
    return value.is_null() ? std::string(fallback) : value_text(value);
}

std::optional<long long> whole_number(const Json& value) {
    constexpr double limit = 1e15;
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_unsigned()) {
        return static_cast<long long>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), static_cast<std::uint64_t>(limit)));
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
        return static_cast<long long>(std::clamp(std::trunc(number), -limit, limit));
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string text = config::trim(value.get_ref<const std::string&>());
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) {
        return std::nullopt;
    }
    long long number = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        number = std::min<long long>(number * 10 + (text[i] - '0'), static_cast<long long>(limit));
    }
    return text[0] == '-' ? -number : number;
}

std::string list_or_text(const Json& value) {
    if (!value.is_array()) {
        return value_text(value);
    }
    std::string out;
    for (const Json& item : value) {
        out += "\n- ";
        out += value_text(item);
    }
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0 && is_white_space(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out += ' ';
            pending_blank = false;
        }
        out.append(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string one_line_prefix(std::string_view text, std::size_t max_chars) {
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;  // a Windows line break is one break
        }
        flat += (text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
    }
    return config::utf8_prefix(config::trim(flat), max_chars);
}

std::string shorten_with_ellipsis(std::string_view text, std::size_t max_chars,
                                  std::size_t keep_chars) {
    std::string trimmed = config::trim(text);
    if (config::utf8_prefix(trimmed, max_chars).size() == trimmed.size()) {
        return trimmed;
    }
    return config::trim(config::utf8_prefix(trimmed, keep_chars)) + "\u2026";
}

std::string join_given(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (part.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += separator;
        }
        out += part;
    }
    return out;
}

}  // namespace quellor::chat
