#include "config/settings.h"

#include <algorithm>

#include "config/atomic_file.h"
#include "config/constants.h"

namespace quellor::config {

AppSettings load_config() {
    AppSettings settings = AppSettings::object();
    if (auto text = read_file(data_locations().CONFIG_PATH)) {
        Json parsed = parse_json_or_discarded(*text);
        if (!parsed.is_discarded() && parsed.is_object()) {
            settings = std::move(parsed);
        }
    }
    const std::pair<const char*, Json> defaults[] = {
        {"selected_model_id", nullptr},
        {"system_prompt", std::string(DEFAULT_SYSTEM_PROMPT)},
        {"context_length", DEFAULT_CONTEXT_LENGTH},
        {"user_name", ""},
        {"creator_handle", ""},
        {"default_persona_id", nullptr},
        {"account_email", ""},
    };
    for (const auto& [key, value] : defaults) {
        if (!settings.contains(key)) {
            settings[key] = value;
        }
    }
    return settings;
}

void save_config(const AppSettings& settings) {
    write_file_atomically(data_locations().CONFIG_PATH, dump_settings_json(settings));
}

bool reply_figures_shown(const AppSettings& settings) {
    const auto it = settings.find("show_reply_figures");
    return it == settings.end() || !it->is_boolean() || it->get<bool>();
}

int clamp_context_length(long long value) {
    return static_cast<int>(std::clamp<long long>(value, 1024, 131072));
}

}  // namespace quellor::config
