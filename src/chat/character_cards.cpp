#include "chat/character_cards.h"

#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "chat/card_macros.h"
#include "chat/record_text.h"
#include "config/constants.h"
#include "config/number_text.h"
#include "config/text.h"

namespace quellor::chat {

namespace {

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
            ++count;
        }
    }
    return count;
}

void trim_trailing_blanks(std::string& text) {
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
}

// The text on one line, cut to `limit` code points with an ellipsis.
std::string clean_text(std::string_view raw, std::size_t limit) {
    std::string text = collapse_whitespace(raw);
    if (code_points(text) <= limit) {
        return text;
    }
    text = config::utf8_prefix(text, limit > 0 ? limit - 1 : 0);
    trim_trailing_blanks(text);
    return text + "\u2026";
}

// Numbers as they are; anything else (texts included) counts as 0.
double number_or_zero(const Json& value) {
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? number : 0.0;
    }
    return 0.0;
}

void add_tag_parts(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::string part;
        for (const char c : text) {
            if (c == ',' || c == ';') {
                out.push_back(config::trim(part));
                part.clear();
            } else {
                part += c;
            }
        }
        out.push_back(config::trim(part));
    } else if (value.is_array()) {
        for (const Json& element : value) {
            out.push_back(config::trim(value_text(element)));
        }
    }
}

bool empty_tags(const Json& value) {
    if (value.is_null()) {
        return true;
    }
    if (value.is_string()) {
        return value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return value.empty();
    }
    return false;
}

}  // namespace

int card_column_count(int window_width) {
    if (window_width >= 1500) {
        return 4;
    }
    if (window_width >= 1120) {
        return 3;
    }
    return 2;
}

std::string card_clean_text(const Json& value, std::size_t limit) {
    return clean_text(value_text(value), limit);
}

std::string card_hook(const Json& source, std::string_view fallback) {
    constexpr std::size_t kLimit = 118;
    // A card's placeholders read as a chat without a persona fills them in.
    const MacroNames names = card_macro_names(source, Json());
    const auto first = [&](std::initializer_list<std::string_view> keys,
                           const Json& record) -> std::string {
        for (const std::string_view key : keys) {
            std::string text =
                clean_text(apply_card_macros(value_text(record_field(record, key)), names), kLimit);
            if (!text.empty()) {
                return text;
            }
        }
        return {};
    };
    if (std::string hook = first({"card_hook", "scenario_hook", "hook"}, source); !hook.empty()) {
        return hook;
    }
    const Json& scenarios = record_field(source, "scenarios");
    if (scenarios.is_array()) {
        for (const Json& scenario : scenarios) {
            if (!scenario.is_object()) {
                continue;
            }
            if (std::string text = first({"setup", "opening_message", "title"}, scenario);
                !text.empty()) {
                return text;
            }
        }
    }
    if (std::string text = first({"opening_message", "summary", "description"}, source);
        !text.empty()) {
        return text;
    }
    if (std::string text = clean_text(fallback, kLimit); !text.empty()) {
        return text;
    }
    return std::string(CARD_HOOK_FALLBACK);
}

std::vector<std::string> card_tags(const Json& source, const std::optional<std::string>& category,
                                   std::size_t limit) {
    const Json& tags = record_field(source, "tags");
    std::vector<std::string> parts;
    if (category) {
        parts.push_back(config::trim(*category));
    }
    add_tag_parts(empty_tags(tags) ? record_field(source, "genres") : tags, parts);
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (std::string& part : parts) {
        if (out.size() >= limit) {
            break;
        }
        if (part.empty() || !seen.insert(config::unicode_lower(part)).second) {
            continue;
        }
        out.push_back(std::move(part));
    }
    return out;
}

std::string publication_status_text(const Json& character) {
    const Json& publishing = record_field(character, "publishing");
    std::string status = value_text(record_field(publishing, "status"));
    if (status.empty()) {
        status = "private";
    }
    std::string out;
    bool word_start = true;
    for (char c : status) {
        if (c == '_') {
            c = ' ';
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            out += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
        word_start = !letter && !(c >= '0' && c <= '9') && static_cast<unsigned char>(c) < 0x80U;
    }
    return out;
}

std::string card_signals(const Json& stats) {
    std::vector<std::string> signals;
    const double count = number_or_zero(record_field(stats, "rating_count"));
    if (count > 0) {
        char rating[64];
        std::snprintf(rating, sizeof rating, "%.1f",
                      number_or_zero(record_field(stats, "rating_average")));
        signals.push_back(std::string("\u2605 ") + rating + " (" +
                          config::grouped_thousands(static_cast<long long>(count)) + ")");
    }
    const double installs = number_or_zero(record_field(stats, "installs"));
    if (installs > 0) {
        signals.push_back(config::grouped_thousands(static_cast<long long>(installs)) +
                          " installs");
    }
    return join_given(signals, "  \u00b7  ");
}

}  // namespace quellor::chat
