#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/json_format.h"

namespace quellor::chat {

using config::Json;

// One participant of a group chat, in the selection and in a stored group. Keys written by
// other versions are kept in `extra` and written back unchanged.
struct GroupParticipant {
    std::string key;        // "{source}:{source_id}", unique within a group
    std::string source;     // "local" or "discover"
    std::string source_id;  // the character's id or the catalog id
    std::string name;       // may be empty in records of other versions
    std::string category;
    Json character = Json::object();  // the definition, without `_folder`
    std::optional<std::string> portrait_path;
    std::optional<std::string> portrait_url;
    int version = 1;
    Json extra = Json::object();

    // The name shown: `name`, or "Character" when it is empty.
    std::string display_name() const;
    Json to_json() const;
    // None unless the value is an object whose `character` is an object.
    static std::optional<GroupParticipant> from_json(const Json& value);
    // A local character as a participant; `avatar_path` from the character store.
    static GroupParticipant from_local(const Json& character,
                                       const std::optional<std::string>& avatar_path);
    // A catalog entry as a participant; `portrait_path` from the portrait cache.
    static GroupParticipant from_discover(const std::string& catalog_id, const Json& entry,
                                          const std::optional<std::string>& portrait_path);
};

// The cast of a group conversation, stored with it as JSON.
struct GroupSnapshot {
    int version = 1;
    std::string host_key;
    std::vector<GroupParticipant> participants;  // selection order
    Json scenario;                               // null for an open conversation
    Json extra = Json::object();

    // The participant named by `host_key`, else the first; none without participants.
    const GroupParticipant* host() const;
    const GroupParticipant* participant(const std::string& key) const;
    // The names joined by ", ", cut to 80 characters; "Group Chat" when empty.
    std::string title() const;
    Json to_json() const;
    // The form stored with a new conversation: this group with `scenario` as its scenario.
    Json stored_with_scenario(const Json& current_scenario) const;
    // Participants that are not objects with a `character` object are left out.
    static GroupSnapshot from_json(const Json& value);
};

// "{source}:{source_id}".
std::string group_key(const std::string& source, const std::string& source_id);
// A record's `version` as a whole number; 1 when missing, unreadable or 0.
int record_version(const Json& record);

}  // namespace quellor::chat
