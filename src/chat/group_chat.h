#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_state.h"
#include "chat/group_snapshot.h"
#include "store/character_store.h"

namespace quellor::chat {

class GenerationPipeline;

inline constexpr std::size_t GROUP_PARTICIPANT_LIMIT = 8;

// Looks a catalog entry up (its definition under `character`); none when unavailable.
using DiscoverLookup = std::function<std::optional<Json>(const std::string& catalog_id)>;
// The cached portrait file of a catalog portrait address; none when it cannot be had.
using PortraitFetch =
    std::function<std::optional<std::filesystem::path>(const std::string& portrait_url)>;

// Gathering a group selection, starting and opening group chats, and asking a participant to
// speak. UI thread; speaker selection itself runs in the generation worker.
class GroupChat {
  public:
    GroupChat(ChatState& state, ChatView& view, GenerationPipeline& pipeline,
              std::shared_ptr<const store::CharacterStore> characters);

    static std::string _group_key(const std::string& source, const std::string& source_id);
    const GroupParticipant* _group_find(const std::string& key) const;
    bool _group_add_local(const std::string& character_id);
    bool _group_add_discover(const std::string& catalog_id, const DiscoverLookup& lookup,
                             const PortraitFetch& fetch_portrait);
    void _group_remove(const std::string& key);
    // The check box's new state: false after a removal or a refused add.
    bool _toggle_group_local(const std::string& character_id);
    bool _toggle_group_discover(const std::string& catalog_id, const DiscoverLookup& lookup,
                                const PortraitFetch& fetch_portrait);
    void _set_group_host(const std::string& key);
    bool can_start_group_chat() const;
    // The participants being gathered, in selection order, and the host's key (empty if none).
    const std::vector<GroupParticipant>& selection() const { return state_.group_selection; }
    std::string selection_host_key() const { return state_.group_host_key.value_or(""); }
    // The group to open, with the selection emptied; none with fewer than two participants.
    std::optional<GroupSnapshot> start_group_chat_from_selection();

    // Sets up a new, unsaved group chat: false when fewer than two participants are usable
    // (the caller then opens an ordinary new chat). The caller applies the host's scenario.
    bool new_group_chat(const GroupSnapshot& group, const Json& default_persona);
    // The opening message of the chosen scenario, attributed to the host in a group chat.
    store::MessageRecord opening_message(const std::string& text) const;

    const GroupParticipant* _group_host() const;
    const GroupParticipant* _group_current_participant(const std::string& key) const;
    std::string _group_title() const;
    Json _conversation_group_snapshot() const;
    std::optional<std::filesystem::path> _participant_portrait_path(
        GroupParticipant& participant, const PortraitFetch& fetch_portrait) const;

    void request_group_speaker(const std::string& key);

  private:
    bool add_participant(GroupParticipant participant);
    bool selection_full();

    ChatState& state_;
    ChatView& view_;
    GenerationPipeline& pipeline_;
    std::shared_ptr<const store::CharacterStore> characters_;
};

}  // namespace quellor::chat
