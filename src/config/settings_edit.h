#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"

namespace quellor::config {

// The global settings as the settings dialog's fields hold them, before saving.
struct SettingsEdit {
    std::string creator_handle;
    std::string user_name;
    std::string system_prompt;
    std::string context_length;  // the number field's text, as typed
    bool show_reply_figures = true;
};

// A typed context length: a whole number (blanks around it and a sign allowed) clamped to
// 1024..131072; anything else gives DEFAULT_CONTEXT_LENGTH.
int context_length_from_text(std::string_view text);

// Puts the edited values into `settings`: the texts trimmed, the context length read as above.
void apply_settings_edit(AppSettings& settings, const SettingsEdit& edit);

}  // namespace quellor::config
