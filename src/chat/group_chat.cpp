/*
 * Maintains the group selection in the shared chat state, turns it into an active group chat and
 * asks a chosen participant to speak. Local and Discover characters pass the same duplicate and
 * limit checks before they are appended, and a participant added while no host is set becomes
 * host. Opening takes two steps: the selection is first emptied into a snapshot, then
 * new_group_chat installs a snapshot as the current chat. From then on, host, title and
 * participant queries read the installed group, not the selection.
 */
#include "chat/group_chat.h"

#include <algorithm>
#include <system_error>

#include "chat/generation_pipeline.h"
#include "chat/record_text.h"

namespace quellor::chat {

GroupChat::GroupChat(ChatState& state, ChatView& view, GenerationPipeline& pipeline,
                     std::shared_ptr<const store::CharacterStore> characters)
    : state_(state), view_(view), pipeline_(pipeline), characters_(std::move(characters)) {}

std::string GroupChat::_group_key(const std::string& source, const std::string& source_id) {
    return group_key(source, source_id);
}

// The pointer leads into the selection vector, so adding or removing a participant can invalidate
// it.
const GroupParticipant* GroupChat::_group_find(const std::string& key) const {
    const auto& selection = state_.group_selection;
    const auto it = std::find_if(selection.begin(), selection.end(),
                                 [&](const GroupParticipant& p) { return p.key == key; });
    return it == selection.end() ? nullptr : &*it;
}

// Not a plain query: a full selection also shows the limit notice, so it belongs right before an
// actual add.
bool GroupChat::selection_full() {
    if (state_.group_selection.size() < GROUP_PARTICIPANT_LIMIT) {
        return false;
    }
    view_.show_info("Group limit", "Group Chat V1 supports up to 8 characters at once.");
    return true;
}

// Checks neither duplicates nor the limit, which both callers do beforehand. The constant result
// lets them return it directly.
bool GroupChat::add_participant(GroupParticipant participant) {
    // The key has to be read before the participant is moved into the selection.
    if (!state_.group_host_key) {
        state_.group_host_key = participant.key;
    }
    state_.group_selection.push_back(std::move(participant));
    return true;
}

bool GroupChat::_group_add_local(const std::string& character_id) {
    // The lookup comes first, so an id the store cannot find gives false even if its participant
    // is still selected.
    const auto character = characters_->get_character(character_id);
    if (!character) {
        return false;
    }
    // Being selected already counts as success. Checking it before the limit keeps a repeated add
    // from raising the notice when the selection is full.
    if (_group_find(_group_key("local", character_id))) {
        return true;
    }
    if (selection_full()) {
        return false;
    }
    const auto avatar = characters_->avatar_path(*character);
    return add_participant(GroupParticipant::from_local(
        *character, avatar ? std::optional(avatar->string()) : std::nullopt));
}

bool GroupChat::_group_add_discover(const std::string& catalog_id, const DiscoverLookup& lookup,
                                    const PortraitFetch& fetch_portrait) {
    // Answered before the lookup and the portrait fetch, so a repeated add costs neither.
    if (_group_find(_group_key("discover", catalog_id))) {
        return true;
    }
    if (selection_full()) {
        return false;
    }
    // Calling an empty std::function would throw, so a missing lookup is treated like an
    // unavailable entry.
    const auto entry = lookup ? lookup(catalog_id) : std::nullopt;
    if (!entry || !record_field(*entry, "character").is_object()) {
        view_.show_error("Discover unavailable",
                         "Quellor could not download this character definition.");
        return false;
    }
    // The portrait is optional: without an address, a fetch function or a fetched file, the
    // participant is still added with no path.
    std::optional<std::string> portrait_path;
    if (const std::string url = value_text(record_field(*entry, "portrait_url"));
        !url.empty() && fetch_portrait) {
        if (const auto path = fetch_portrait(url)) {
            portrait_path = path->string();
        }
    }
    return add_participant(GroupParticipant::from_discover(catalog_id, *entry, portrait_path));
}

void GroupChat::_group_remove(const std::string& key) {
    std::erase_if(state_.group_selection, [&](const GroupParticipant& p) { return p.key == key; });
    // The host role passes to the first one left. Removing host A from A, B, C makes B the host,
    // and removing the last participant leaves no host.
    if (state_.group_host_key == key) {
        state_.group_host_key = state_.group_selection.empty()
                                    ? std::nullopt
                                    : std::optional(state_.group_selection.front().key);
    }
}

bool GroupChat::_toggle_group_local(const std::string& character_id) {
    const std::string key = _group_key("local", character_id);
    if (_group_find(key)) {
        _group_remove(key);
        return false;
    }
    return _group_add_local(character_id);
}

bool GroupChat::_toggle_group_discover(const std::string& catalog_id, const DiscoverLookup& lookup,
                                       const PortraitFetch& fetch_portrait) {
    const std::string key = _group_key("discover", catalog_id);
    if (_group_find(key)) {
        _group_remove(key);
        return false;
    }
    return _group_add_discover(catalog_id, lookup, fetch_portrait);
}

void GroupChat::_set_group_host(const std::string& key) {
    // A key outside the selection is ignored, so the current host stays.
    if (_group_find(key)) {
        state_.group_host_key = key;
    }
}

bool GroupChat::can_start_group_chat() const {
    return state_.group_selection.size() >= 2;
}

std::optional<GroupSnapshot> GroupChat::start_group_chat_from_selection() {
    if (!can_start_group_chat()) {
        return std::nullopt;
    }
    // Replaces a missing or stale host key with the first participant. The size check above means
    // there is one.
    if (!state_.group_host_key || !_group_find(*state_.group_host_key)) {
        state_.group_host_key = state_.group_selection.front().key;
    }
    GroupSnapshot group;
    group.host_key = *state_.group_host_key;
    // Copied before the selection is cleared, so the snapshot does not depend on the state any
    // more.
    group.participants = state_.group_selection;
    state_.group_selection.clear();
    state_.group_host_key.reset();
    return group;
}

bool GroupChat::new_group_chat(const GroupSnapshot& group, const Json& default_persona) {
    // Filtering works on a copy, and the state is changed only after the count check. A false
    // result therefore leaves the open chat as it was.
    GroupSnapshot kept = group;
    std::erase_if(kept.participants,
                  [](const GroupParticipant& p) { return !p.character.is_object(); });
    if (kept.participants.size() < 2) {
        return false;
    }
    state_.current_conversation_id.reset();
    state_.messages.clear();
    state_.current_group = std::move(kept);
    state_.pending_group_speaker_key.reset();
    state_.current_generation_speaker.reset();
    state_.current_persona = default_persona.is_object() ? default_persona : Json();
    // Reads the group installed a few lines above, so that assignment must come first. If the
    // named host was filtered out, host() falls back to the first remaining participant, and at
    // least two remain.
    state_.current_character = _group_host()->character;
    state_.current_scenario = Json();
    return true;
}

store::MessageRecord GroupChat::opening_message(const std::string& text) const {
    // Outside a group chat both speaker fields stay null. For a host without a name, the current
    // character's name is tried before the fixed "Character".
    Json message{{"role", "assistant"},
                 {"content", text},
                 {"speaker_id", nullptr},
                 {"speaker_name", nullptr}};
    if (const GroupParticipant* host = _group_host()) {
        message["speaker_id"] = host->key;
        message["speaker_name"] = host->name.empty()
                                      ? field_or(state_.current_character, "name", "Character")
                                      : host->name;
    }
    return message;
}

const GroupParticipant* GroupChat::_group_host() const {
    return state_.current_group ? state_.current_group->host() : nullptr;
}

const GroupParticipant* GroupChat::_group_current_participant(const std::string& key) const {
    return state_.current_group ? state_.current_group->participant(key) : nullptr;
}

std::string GroupChat::_group_title() const {
    return state_.current_group ? state_.current_group->title() : "Group Chat";
}

Json GroupChat::_conversation_group_snapshot() const {
    // The scenario in the chat state takes the place of the one inside the group. The result is
    // null when no group is open.
    return state_.current_group
               ? state_.current_group->stored_with_scenario(state_.current_scenario)
               : Json();
}

std::optional<std::filesystem::path> GroupChat::_participant_portrait_path(
    GroupParticipant& participant, const PortraitFetch& fetch_portrait) const {
    // With an error code, a path that cannot be examined counts as no file instead of throwing.
    std::error_code error;
    if (participant.portrait_path && !participant.portrait_path->empty() &&
        std::filesystem::is_regular_file(*participant.portrait_path, error)) {
        return std::filesystem::path(*participant.portrait_path);
    }
    if (participant.portrait_url && !participant.portrait_url->empty() && fetch_portrait) {
        if (auto path = fetch_portrait(*participant.portrait_url)) {
            // Remembered in the caller's participant, so a later call finds the file without
            // fetching again.
            participant.portrait_path = path->string();
            return path;
        }
    }
    return std::nullopt;
}

void GroupChat::request_group_speaker(const std::string& key) {
    // Refused while the chat is busy or still loading messages, and for a key that is not in the
    // open group.
    if (state_.busy() || state_.loading_messages || !_group_current_participant(key)) {
        return;
    }
    // Must be in place before the launch: a worker that receives a pending key uses that
    // participant instead of asking the router.
    state_.pending_group_speaker_key = key;
    view_._render_active_group_cast();
    pipeline_.ensure_conversation(std::nullopt);
    state_.generating = true;
    view_._sync_chat_history_toolbar();
    view_.set_send_button(false, "Thinking\u2026");
    pipeline_._launch_model_generation();
}

}  // namespace quellor::chat
