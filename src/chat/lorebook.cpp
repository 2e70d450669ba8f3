#include "chat/lorebook.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "chat/record_text.h"
#include "config/text.h"
#include "store/character_card.h"

namespace quellor::chat {

namespace {
// The scanned text in both forms, folded once for the entries that ignore case.
struct ScanText {
    std::string exact;
    std::string folded;
};

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::size_t estimated_tokens(std::string_view text) {
    return (code_points(text) + 3) / 4;
}

// A non-negative whole number, or none when the value is missing or not a number.
std::optional<std::size_t> count_value(const Json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::min(number, 1e9));
}

bool any_key_in(const Json& keys, const ScanText& scan, bool case_sensitive) {
    if (!keys.is_array()) {
        return false;
    }
    for (const Json& key : keys) {
        if (!key.is_string()) {
            continue;
        }
        const std::string text = config::trim(key.get<std::string>());
        if (text.empty()) {
            continue;
        }
        const bool found =
            case_sensitive ? scan.exact.find(text) != std::string::npos
                           : scan.folded.find(config::unicode_casefold(text)) != std::string::npos;
        if (found) {
            return true;
        }
    }
    return false;
}

bool has_any_key(const Json& keys) {
    return keys.is_array() && std::any_of(keys.begin(), keys.end(), [](const Json& key) {
               return key.is_string() && !config::trim(key.get<std::string>()).empty();
           });
}

bool applies(const Json& entry, const ScanText& scan) {
    if (record_field(entry, "enabled") == Json(false)) {
        return false;
    }
    if (record_field(entry, "constant") == Json(true)) {
        return true;
    }
    const bool case_sensitive = record_field(entry, "case_sensitive") == Json(true);
    if (!any_key_in(record_field(entry, "keys"), scan, case_sensitive)) {
        return false;
    }
    const Json& secondary = record_field(entry, "secondary_keys");
    if (record_field(entry, "selective") == Json(true) && has_any_key(secondary)) {
        return any_key_in(secondary, scan, case_sensitive);
    }
    return true;
}
}  // namespace

const Json& character_lorebook(const Json& character) {
    const Json& book =
        record_field(record_field(character, store::CARD_EXTRAS_KEY), "character_book");
    static const Json none;
    return book.is_object() ? book : none;
}

std::string lorebook_summary(const Json& character) {
    const Json& book = character_lorebook(character);
    if (book.is_null()) {
        return {};
    }
    const Json& entries = record_field(book, "entries");
    const std::size_t count = entries.is_array() ? entries.size() : 0;
    return "Lorebook \u00b7 " + std::to_string(count) + (count == 1 ? " entry" : " entries");
}

std::vector<LorebookText> select_lorebook_entries(const Json& book,
                                                  const std::vector<Json>& messages) {
    const Json& entries = record_field(book, "entries");
    if (!entries.is_array() || entries.empty()) {
        return {};
    }
    const std::size_t depth =
        count_value(record_field(book, "scan_depth")).value_or(DEFAULT_LOREBOOK_SCAN_DEPTH);
    ScanText scan;
    const std::size_t first = messages.size() > depth ? messages.size() - depth : 0;
    for (std::size_t i = first; i < messages.size(); ++i) {
        scan.exact += value_text(record_field(messages[i], "content"));
        scan.exact += '\n';
    }
    scan.folded = config::unicode_casefold(scan.exact);

    struct Chosen {
        double order;
        std::size_t position;
        const Json* entry;
    };
    std::vector<Chosen> chosen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& entry = entries[i];
        if (!entry.is_object() || !record_field(entry, "content").is_string() ||
            record_field(entry, "content").get<std::string>().empty() || !applies(entry, scan)) {
            continue;
        }
        const Json& order = record_field(entry, "insertion_order");
        chosen.push_back({order.is_number() ? order.get<double>() : 0.0, i, &entry});
    }
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Chosen& a, const Chosen& b) { return a.order < b.order; });

    const std::optional<std::size_t> budget = count_value(record_field(book, "token_budget"));
    std::size_t used = 0;
    std::vector<LorebookText> out;
    for (const Chosen& item : chosen) {
        const std::string content = record_field(*item.entry, "content").get<std::string>();
        const std::size_t tokens = estimated_tokens(content);
        if (budget && *budget > 0 && used + tokens > *budget) {
            continue;  // a smaller entry further on may still fit
        }
        used += tokens;
        out.push_back(
            {content, value_text(record_field(*item.entry, "position")) == "before_char"});
    }
    return out;
}

}  // namespace quellor::chat
