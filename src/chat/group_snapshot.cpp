/*
 * Holds the data side of group chats: it converts participants and whole groups to and from JSON,
 * and resolves host, participant and title. Reading is tolerant, so a participant without a usable
 * definition is dropped and a group that is no object comes back as a default one. Keys it does
 * not know are carried in `extra` and written out again, so they survive a load and save.
 * Participants can also be built from a local character or a Discover entry, with the source as
 * the prefix of their key.
 */
#include "chat/group_snapshot.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "chat/record_text.h"
#include "config/text.h"

namespace quellor::chat {

namespace {
constexpr std::string_view FALLBACK_NAME = "Character";

// Only null becomes none. Any other value gives a set optional, even if its text is empty, so the
// two cases stay distinct when written back.
std::optional<std::string> optional_text(const Json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return value_text(value);
}

Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

// Every key of `record` not listed in `known`, in order.
Json unknown_keys(const Json& record, std::initializer_list<std::string_view> known) {
    // Starts as an object so that a record with no unknown keys gives {} and not null.
    Json extra = Json::object();
    for (const auto& [key, value] : record.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            extra[key] = value;
        }
    }
    return extra;
}

Json definition_copy(const Json& character) {
    // The result is an object for any input, which the erase by key below relies on. The caller's
    // record keeps its "_folder" entry because only the copy is changed.
    Json copy = character.is_object() ? character : Json::object();
    copy.erase("_folder");
    return copy;
}
}  // namespace

// The prefix keeps equal ids from different sources apart: "local" with "42" gives "local:42", and
// "discover" with "42" gives "discover:42".
std::string group_key(const std::string& source, const std::string& source_id) {
    return source + ":" + source_id;
}

int record_version(const Json& record) {
    const auto number = whole_number(record_field(record, "version"));
    // An unreadable version and a zero both count as 1, while negative numbers pass through.
    if (!number || *number == 0) {
        return 1;
    }
    // Limits the value to plus or minus 1073741824 so that the cast fits an int. A stored
    // 5000000000 becomes 1073741824.
    return static_cast<int>(std::clamp<long long>(*number, -(1 << 30), 1 << 30));
}

// The fallback is for display only; `name` itself stays empty and is saved that way.
std::string GroupParticipant::display_name() const {
    return name.empty() ? std::string(FALLBACK_NAME) : name;
}

Json GroupParticipant::to_json() const {
    Json out = Json::object();
    out["key"] = key;
    out["source"] = source;
    out["source_id"] = source_id;
    out["name"] = name;
    out["category"] = category;
    out["character"] = character;
    out["portrait_path"] = optional_json(portrait_path);
    out["portrait_url"] = optional_json(portrait_url);
    out["version"] = version;
    // Written last, so an entry here would replace a field of the same name. from_json avoids this
    // by collecting only keys outside its known list.
    for (const auto& [k, value] : extra.items()) {
        out[k] = value;
    }
    return out;
}

std::optional<GroupParticipant> GroupParticipant::from_json(const Json& value) {
    if (!value.is_object() || !record_field(value, "character").is_object()) {
        return std::nullopt;
    }
    GroupParticipant p;
    p.key = value_text(record_field(value, "key"));
    p.source = value_text(record_field(value, "source"));
    p.source_id = value_text(record_field(value, "source_id"));
    p.name = value_text(record_field(value, "name"));
    p.category = value_text(record_field(value, "category"));
    // The check at the top proved that this key exists and holds an object, which indexing a const
    // value requires.
    p.character = definition_copy(value["character"]);
    p.portrait_path = optional_text(record_field(value, "portrait_path"));
    p.portrait_url = optional_text(record_field(value, "portrait_url"));
    p.version = record_version(value);
    // This list has to match the fields written by to_json. A field missing here would also land
    // in `extra`, and its old value would overwrite the new one on the next save.
    p.extra = unknown_keys(value, {"key", "source", "source_id", "name", "category", "character",
                                   "portrait_path", "portrait_url", "version"});
    return p;
}

GroupParticipant GroupParticipant::from_local(const Json& character,
                                              const std::optional<std::string>& avatar_path) {
    GroupParticipant p;
    p.source = "local";
    p.source_id = value_text(record_field(character, "id"));
    p.key = group_key(p.source, p.source_id);
    p.name = field_or(character, "name", FALLBACK_NAME);
    p.category = field_or(character, "category", "Other");
    // A copy is stored, so later edits to the character record do not reach this participant.
    p.character = definition_copy(character);
    p.portrait_path = avatar_path;
    p.version = record_version(character);
    return p;
}

GroupParticipant GroupParticipant::from_discover(const std::string& catalog_id, const Json& entry,
                                                 const std::optional<std::string>& portrait_path) {
    const Json& definition = record_field(entry, "character");
    GroupParticipant p;
    p.source = "discover";
    p.source_id = catalog_id;
    p.key = group_key(p.source, p.source_id);
    // The entry's own name comes first, then the one in its definition, then the fixed fallback.
    // The category is chosen in the same order.
    p.name = field_or(entry, "name", field_or(definition, "name", FALLBACK_NAME));
    p.category = field_or(entry, "category", field_or(definition, "category", "Other"));
    p.character = definition_copy(definition);
    p.portrait_path = portrait_path;
    p.portrait_url = optional_text(record_field(entry, "portrait_url"));
    p.version = record_version(entry);
    return p;
}

const GroupParticipant* GroupSnapshot::host() const {
    // A host key that matches nobody falls back to the first participant, so the result is null
    // only for an empty group.
    if (const GroupParticipant* named = participant(host_key)) {
        return named;
    }
    return participants.empty() ? nullptr : &participants.front();
}

const GroupParticipant* GroupSnapshot::participant(const std::string& key) const {
    // With duplicate keys the first match wins. The pointer is valid only while the participants
    // vector stays unchanged.
    const auto it = std::find_if(participants.begin(), participants.end(),
                                 [&](const GroupParticipant& p) { return p.key == key; });
    return it == participants.end() ? nullptr : &*it;
}

std::string GroupSnapshot::title() const {
    std::string names;
    for (const GroupParticipant& p : participants) {
        if (!names.empty()) {
            names += ", ";
        }
        // display_name() is never empty, so each participant shows up: an unnamed one followed by
        // Ada gives "Character, Ada".
        names += p.display_name();
    }
    names = config::utf8_prefix(names, 80);
    // The names can only be missing when the group has no participants, and then the generic title
    // is used.
    return names.empty() ? "Group Chat" : names;
}

Json GroupSnapshot::to_json() const {
    Json out = Json::object();
    out["version"] = version;
    out["host_key"] = host_key;
    Json list = Json::array();
    for (const GroupParticipant& p : participants) {
        list.push_back(p.to_json());
    }
    out["participants"] = std::move(list);
    out["scenario"] = scenario;
    for (const auto& [k, value] : extra.items()) {
        out[k] = value;
    }
    return out;
}

Json GroupSnapshot::stored_with_scenario(const Json& current_scenario) const {
    Json stored = to_json();
    // Replaces the group's own scenario in the output only, and the snapshot itself is not
    // changed. Anything but an object is stored as null.
    stored["scenario"] = current_scenario.is_object() ? current_scenario : Json();
    return stored;
}

GroupSnapshot GroupSnapshot::from_json(const Json& value) {
    GroupSnapshot group;
    if (!value.is_object()) {
        return group;
    }
    group.version = record_version(value);
    group.host_key = value_text(record_field(value, "host_key"));
    if (const Json& list = record_field(value, "participants"); list.is_array()) {
        for (const Json& item : list) {
            // Unusable entries are skipped one by one and the rest keep their order. If the host
            // was among them, host_key still names it and host() falls back to the first
            // participant.
            if (auto p = GroupParticipant::from_json(item)) {
                group.participants.push_back(std::move(*p));
            }
        }
    }
    const Json& scenario = record_field(value, "scenario");
    // Text, numbers or lists in this place are read as no scenario, so the field is either an
    // object or null.
    group.scenario = scenario.is_object() ? scenario : Json();
    group.extra = unknown_keys(value, {"version", "host_key", "participants", "scenario"});
    return group;
}

}  // namespace quellor::chat
