#include "config/settings_edit.h"

#include <limits>

#include "config/constants.h"
#include "config/text.h"

namespace quellor::config {

int context_length_from_text(std::string_view text) {
    const std::string number = trim(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < number.size() && (number[pos] == '+' || number[pos] == '-')) {
        negative = number[pos] == '-';
        ++pos;
    }
    if (pos == number.size()) {
        return DEFAULT_CONTEXT_LENGTH;
    }
    // Digits beyond the range only need to saturate: the value is clamped anyway.
    constexpr long long kCap = std::numeric_limits<long long>::max() / 10 - 9;
    long long value = 0;
    for (; pos < number.size(); ++pos) {
        const char c = number[pos];
        if (c < '0' || c > '9') {
            return DEFAULT_CONTEXT_LENGTH;
        }
        if (value < kCap) {
            value = value * 10 + (c - '0');
        }
    }
    return clamp_context_length(negative ? -value : value);
}

void apply_settings_edit(AppSettings& settings, const SettingsEdit& edit) {
    settings["creator_handle"] = trim(edit.creator_handle);
    settings["user_name"] = trim(edit.user_name);
    settings["system_prompt"] = trim(edit.system_prompt);
    settings["context_length"] = context_length_from_text(edit.context_length);
    settings["show_reply_figures"] = edit.show_reply_figures;
}

}  // namespace quellor::config
