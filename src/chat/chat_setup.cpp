#include "chat/chat_setup.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>

#include "chat/record_text.h"
#include "config/text.h"

namespace quellor::chat {

namespace {
constexpr const char* BUILTIN_CHARACTER_NAME = "nell harrow";
constexpr std::string_view META_SEPARATOR = "  \u00b7  ";

std::string id_text(const Json& record) {
    const Json& id = record_field(record, "id");
    return id.is_null() ? std::string() : value_text(id);
}

std::optional<Json> persona_by_id(const store::PersonaStore& personas, const std::string& id) {
    if (id.empty()) {
        return std::nullopt;
    }
    try {
        return personas.get_persona(id);
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable store counts as not found
    }
}

// The snapshot with the local persona's id, portrait and folder; either alone when the other
// is missing.
Json join_persona(const Json& stored, const std::optional<Json>& local) {
    if (!local) {
        return stored;
    }
    if (!stored.is_object()) {
        return *local;
    }
    Json joined = stored;
    for (const char* key : {"id", "avatar", "_folder"}) {
        if (const auto it = local->find(key); it != local->end()) {
            joined[key] = *it;
        }
    }
    return joined;
}

// The raw participant objects of a row's group, whatever they hold.
Json raw_group(const Json& row) {
    const Json& parsed = record_field(row, "group_snapshot");
    if (parsed.is_object()) {
        return parsed;
    }
    const Json& text = record_field(row, "group_json");
    if (text.is_string()) {
        try {
            Json value = Json::parse(text.get<std::string>());
            if (value.is_object()) {
                return value;
            }
        } catch (const std::exception&) {
            // Unreadable group text describes an empty group.
        }
    }
    return Json::object();
}

std::vector<Json> raw_participants(const Json& group) {
    std::vector<Json> participants;
    const Json& list = record_field(group, "participants");
    if (list.is_array()) {
        for (const Json& p : list) {
            if (p.is_object()) {
                participants.push_back(p);
            }
        }
    }
    return participants;
}

// A participant's name, else its character's name; empty when it has neither.
std::string participant_name(const Json& participant) {
    std::string name = field_or(participant, "name", "");
    if (name.empty()) {
        name = field_or(record_field(participant, "character"), "name", "");
    }
    return name;
}

std::optional<std::filesystem::path> existing_file(const std::string& path) {
    std::error_code error;
    if (!path.empty() && std::filesystem::is_regular_file(path, error)) {
        return std::filesystem::path(path);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> character_avatar(const store::CharacterStore& characters,
                                                      const std::string& character_id) {
    if (character_id.empty()) {
        return std::nullopt;
    }
    try {
        if (const auto character = characters.get_character(character_id)) {
            return characters.avatar_path(*character);
        }
    } catch (const std::exception&) {
        // A character that cannot be read has no portrait.
    }
    return std::nullopt;
}

// Reads "YYYY-MM-DDTHH:MM:SS[.ffffff][Z|±HH:MM]" as a point in time; a value without an
// offset is local time.
std::optional<std::time_t> parse_iso_timestamp(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &year, &month, &day, &hour,
                    &minute, &second, &consumed) != 6 ||
        consumed < 19) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t pos = static_cast<std::size_t>(consumed);
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t digits = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        if (pos == digits) {
            return std::nullopt;
        }
    }
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::string zone = text.substr(pos);
    if (zone.empty()) {
        fields.tm_isdst = -1;
        const std::time_t local = std::mktime(&fields);
        return local == static_cast<std::time_t>(-1) ? std::nullopt : std::optional(local);
    }
    int offset_minutes = 0;
    if (zone != "Z" && zone != "z") {
        int offset_hours = 0, offset_rest = 0;
        char sign = 0;
        int used = 0;
        if (std::sscanf(zone.c_str(), "%c%2d:%2d%n", &sign, &offset_hours, &offset_rest, &used) !=
                3 ||
            static_cast<std::size_t>(used) != zone.size() || (sign != '+' && sign != '-')) {
            return std::nullopt;
        }
        offset_minutes = (offset_hours * 60 + offset_rest) * (sign == '-' ? -1 : 1);
    }
    const std::time_t utc = timegm(&fields);
    if (utc == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return utc - static_cast<std::time_t>(offset_minutes) * 60;
}

bool same_day(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}
}  // namespace

std::vector<Json> scenario_choices(const Json& character) {
    std::vector<Json> choices;
    const Json& scenarios = record_field(character, "scenarios");
    if (scenarios.is_array()) {
        for (const Json& scenario : scenarios) {
            if (scenario.is_object()) {
                choices.push_back(scenario);
            }
        }
    }
    choices.push_back(Json{{"id", nullptr},
                           {"title", "Open conversation"},
                           {"setup", ""},
                           {"opening_message", field_or(character, "opening_message", "")}});
    return choices;
}

std::string scenario_memory_key(const Json& character) {
    return id_text(character);
}

std::string scenario_title_line(std::size_t index, std::size_t count, const Json& choice) {
    return std::to_string(index + 1) + " of " + std::to_string(count) + "   \u00b7   " +
           field_or(choice, "title", "Scenario");
}

Json preferred_new_chat_character(const std::vector<Json>& characters,
                                  const config::AppSettings& settings) {
    if (characters.empty()) {
        return Json();
    }
    const std::string last = field_or(settings, "last_chat_character_id", "");
    if (!last.empty()) {
        for (const Json& character : characters) {
            if (id_text(character) == last) {
                return character;
            }
        }
    }
    for (const Json& character : characters) {
        if (config::unicode_lower(config::trim(value_text(record_field(character, "name")))) ==
            BUILTIN_CHARACTER_NAME) {
            return character;
        }
    }
    return characters.front();
}

Json hydrate_persona_artwork(const store::PersonaStore& personas, const Json& snapshot,
                             const std::optional<std::string>& persona_id) {
    const Json stored = snapshot.is_object() ? snapshot : Json();
    std::optional<Json> local;
    const std::string first = persona_id.value_or("");
    const std::string second = id_text(stored);
    local = persona_by_id(personas, first);
    if (!local && second != first) {
        local = persona_by_id(personas, second);
    }
    const std::string name = config::trim(value_text(record_field(stored, "name")));
    if (!local && !name.empty()) {
        try {
            std::optional<Json> match;
            int matches = 0;
            for (const Json& persona : personas.list_personas()) {
                if (config::trim(value_text(record_field(persona, "name"))) == name) {
                    match = persona;
                    ++matches;
                }
            }
            if (matches == 1) {
                local = match;
            }
        } catch (const std::exception&) {
            // No local persona could be read; the snapshot stands alone.
        }
    }
    return join_persona(stored, local);
}

std::optional<Json> hydrate_persona_artwork_cached(const store::PersonaStore& personas,
                                                   const Json& snapshot,
                                                   const std::optional<std::string>& persona_id) {
    using State = store::record_folders::CachedLookup::State;
    const Json stored = snapshot.is_object() ? snapshot : Json();
    const std::string first = persona_id.value_or("");
    const std::string second = id_text(stored);
    for (const std::string& id : {first, second}) {
        if (id.empty()) {
            continue;
        }
        const auto found = personas.cached_persona(id);
        if (found.state == State::unknown) {
            return std::nullopt;
        }
        if (found.state == State::found) {
            return join_persona(stored, found.record);
        }
    }
    // A match by name needs every persona read.
    if (!config::trim(value_text(record_field(stored, "name"))).empty()) {
        return std::nullopt;
    }
    return stored;
}

std::string group_status_line(const GroupSnapshot& group, const Json& character) {
    return "Group \u00b7 " + std::to_string(group.participants.size()) +
           " characters \u00b7 Host: " + field_or(character, "name", "Character");
}

namespace {
// The conversation's identity with its character given: the group's from its snapshot.
ConversationIdentity identity_with(const Json& conversation, const Json& character) {
    ConversationIdentity identity;
    if (value_text(record_field(conversation, "conversation_type")) == "group") {
        identity.group = row_group_snapshot(conversation);
        const GroupParticipant* host = identity.group->host();
        identity.character = host != nullptr ? host->character : Json();
        identity.scenario = identity.group->scenario;
        return identity;
    }
    identity.character = character;
    const std::string scenario_id = value_text(record_field(conversation, "scenario_id"));
    const Json& scenarios = record_field(character, "scenarios");
    if (!scenario_id.empty() && scenarios.is_array()) {
        for (const Json& scenario : scenarios) {
            if (scenario.is_object() && value_text(record_field(scenario, "id")) == scenario_id) {
                identity.scenario = scenario;
                break;
            }
        }
    }
    return identity;
}

bool is_group_row(const Json& conversation) {
    return value_text(record_field(conversation, "conversation_type")) == "group";
}

std::optional<std::string> stored_persona_id(const Json& conversation) {
    const std::string id = value_text(record_field(conversation, "persona_id"));
    return id.empty() ? std::nullopt : std::optional(id);
}
}  // namespace

ConversationIdentity conversation_identity(const Json& conversation,
                                           const store::CharacterStore& characters,
                                           const store::PersonaStore& personas) {
    Json character;
    const std::string character_id = value_text(record_field(conversation, "character_id"));
    if (!is_group_row(conversation) && !character_id.empty()) {
        character = characters.get_character(character_id).value_or(Json());
    }
    ConversationIdentity identity = identity_with(conversation, character);
    identity.persona = hydrate_persona_artwork(
        personas, record_field(conversation, "persona_snapshot"), stored_persona_id(conversation));
    return identity;
}

std::optional<ConversationIdentity> conversation_identity_cached(
    const Json& conversation, const store::CharacterStore& characters,
    const store::PersonaStore& personas) {
    using State = store::record_folders::CachedLookup::State;
    Json character;
    const std::string character_id = value_text(record_field(conversation, "character_id"));
    if (!is_group_row(conversation) && !character_id.empty()) {
        auto found = characters.cached_character(character_id);
        if (found.state == State::unknown) {
            return std::nullopt;
        }
        character = std::move(found.record);
    }
    auto persona = hydrate_persona_artwork_cached(
        personas, record_field(conversation, "persona_snapshot"), stored_persona_id(conversation));
    if (!persona) {
        return std::nullopt;
    }
    ConversationIdentity identity = identity_with(conversation, character);
    identity.persona = std::move(*persona);
    return identity;
}

std::string conversation_status_line(const Json& character, const Json& scenario) {
    std::string line =
        character.is_object() ? field_or(character, "name", "Character") : "Assistant";
    if (scenario.is_object()) {
        line += std::string(META_SEPARATOR) + field_or(scenario, "title", "Scenario");
    }
    return line;
}

GroupSnapshot row_group_snapshot(const Json& row) {
    return GroupSnapshot::from_json(raw_group(row));
}

std::string conversation_card_identity(const Json& row, const store::CharacterStore& characters) {
    if (value_text(record_field(row, "conversation_type")) == "group") {
        std::vector<std::string> names;
        for (const Json& participant : raw_participants(raw_group(row))) {
            if (std::string name = participant_name(participant); !name.empty()) {
                names.push_back(std::move(name));
            }
        }
        if (names.empty()) {
            return "Group conversation";
        }
        std::string identity = "Group \u00b7 ";
        for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
            identity += (i > 0 ? ", " : "") + names[i];
        }
        if (names.size() > 3) {
            identity += " +" + std::to_string(names.size() - 3);
        }
        return identity;
    }
    const std::string character_id = value_text(record_field(row, "character_id"));
    try {
        if (!character_id.empty()) {
            if (const auto character = characters.get_character(character_id)) {
                if (std::string name = field_or(*character, "name", ""); !name.empty()) {
                    return name;
                }
            }
        }
    } catch (const std::exception&) {
        // An unreadable character is described like a deleted one.
    }
    return "Character conversation";
}

CardPortrait conversation_card_portrait_info(const Json& row,
                                             const store::CharacterStore& characters) {
    if (value_text(record_field(row, "conversation_type")) == "group") {
        const Json group = raw_group(row);
        const auto participants = raw_participants(group);
        if (participants.empty()) {
            return {std::nullopt, "", "G"};
        }
        const std::string host_key = value_text(record_field(group, "host_key"));
        const Json* chosen = &participants.front();
        for (const Json& participant : participants) {
            if (!host_key.empty() && value_text(record_field(participant, "key")) == host_key) {
                chosen = &participant;
                break;
            }
        }
        std::string name = participant_name(*chosen);
        if (name.empty()) {
            name = "Group";
        }
        auto path = existing_file(value_text(record_field(*chosen, "portrait_path")));
        if (!path) {
            const Json& definition = record_field(*chosen, "character");
            std::string local_id = value_text(record_field(definition, "id"));
            if (local_id.empty()) {
                local_id = value_text(record_field(definition, "source_id"));
            }
            path = character_avatar(characters, local_id);
        }
        return {path, name, "G"};
    }
    const std::string character_id = value_text(record_field(row, "character_id"));
    std::optional<Json> character;
    try {
        if (!character_id.empty()) {
            character = characters.get_character(character_id);
        }
    } catch (const std::exception&) {
        character.reset();
    }
    CardPortrait portrait;
    if (character) {
        try {
            portrait.path = characters.avatar_path(*character);
        } catch (const std::exception&) {
            portrait.path.reset();
        }
    }
    const std::string name = character ? field_or(*character, "name", "Character") : "Character";
    portrait.name = name;
    portrait.fallback_initials = "AI";
    return portrait;
}

std::string conversation_updated_label(const Json& value,
                                       std::chrono::system_clock::time_point now) {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!value.is_string()) {
        return {};
    }
    const auto at = parse_iso_timestamp(config::trim(value.get<std::string>()));
    if (!at) {
        return {};
    }
    std::tm when{};
    std::tm today{};
    const std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
    if (localtime_r(&*at, &when) == nullptr || localtime_r(&now_seconds, &today) == nullptr) {
        return {};
    }
    const int hour12 = when.tm_hour % 12 == 0 ? 12 : when.tm_hour % 12;
    char clock[16];
    std::snprintf(clock, sizeof clock, "%d:%02d %s", hour12, when.tm_min,
                  when.tm_hour < 12 ? "AM" : "PM");
    if (same_day(when, today)) {
        return std::string("Today at ") + clock;
    }
    // The day before today, found through noon so that a daylight-saving change cannot skip it.
    std::tm noon = today;
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_sec = 0;
    noon.tm_mday -= 1;
    noon.tm_isdst = -1;
    const std::time_t yesterday_noon = std::mktime(&noon);
    std::tm yesterday{};
    if (localtime_r(&yesterday_noon, &yesterday) != nullptr && same_day(when, yesterday)) {
        return std::string("Yesterday at ") + clock;
    }
    std::string label = std::string(MONTHS[when.tm_mon]) + " " + std::to_string(when.tm_mday);
    if (when.tm_year != today.tm_year) {
        label += ", " + std::to_string(when.tm_year + 1900);
    }
    return label;
}

std::string conversation_meta_line(const std::string& identity, const std::string& label) {
    return join_given({identity, label}, META_SEPARATOR);
}

std::string conversation_count_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " conversation" : " conversations");
}

}  // namespace quellor::chat
