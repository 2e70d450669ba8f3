#include "online/discover_install.h"

#include <ctime>
#include <string>

#include "config/uuid.h"

namespace quellor::online {

namespace {

std::string string_of(const config::Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "2025-01-31T09:05:00Z".
std::string install_time(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

long long version_of(const config::Json& entry) {
    const auto it = entry.find("version");
    long long version = 0;
    if (it != entry.end() && it->is_number()) {
        version = it->get<long long>();
    }
    return version == 0 ? 1 : version;
}

}  // namespace

std::optional<config::Json> installed_character(const config::Json& full_entry,
                                                std::chrono::system_clock::time_point now) {
    if (!full_entry.is_object()) {
        return std::nullopt;
    }
    const auto definition = full_entry.find("character");
    if (definition == full_entry.end() || !definition->is_object() || definition->empty()) {
        return std::nullopt;
    }
    config::Json character = *definition;
    character.erase("_folder");
    character["id"] = config::uuid4();
    if (!character.contains("name")) {
        character["name"] = "Character";
    }
    character["publishing"] = {
        {"status", "private"},       {"creator_handle", string_of(full_entry, "creator_handle")},
        {"rights_confirmed", false}, {"submitted_at", nullptr},
        {"reviewed_at", nullptr},    {"review_notes", ""}};
    character["discover_stats"] = {{"installs", 0},         {"favorites", 0},
                                   {"rating_average", 0},   {"rating_count", 0},
                                   {"repeat_chat_rate", 0}, {"reports", 0}};
    character.erase("discover_source");
    if (full_entry.value("remote", false) && !full_entry.value("local_preview", false)) {
        character["discover_source"] = {{"catalog_id", string_of(full_entry, "catalog_id")},
                                        {"version", version_of(full_entry)},
                                        {"installed_at", install_time(now)}};
    }
    return character;
}

std::optional<std::size_t> own_copy_index(const config::Json& entry,
                                          const std::vector<config::Json>& characters) {
    const bool local = entry.value("local_preview", false);
    const std::string wanted =
        local ? string_of(entry, "character_id") : string_of(entry, "catalog_id");
    if (wanted.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const config::Json& character = characters[i];
        if (local) {
            if (string_of(character, "id") == wanted) {
                return i;
            }
        } else {
            const auto source = character.find("discover_source");
            if (source != character.end() && string_of(*source, "catalog_id") == wanted) {
                return i;
            }
        }
    }
    return std::nullopt;
}

}  // namespace quellor::online
