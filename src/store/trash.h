#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quellor::store {

class ConversationStore;
class CharacterStore;
class PersonaStore;

// How long deleted conversations, characters and personas stay restorable.
inline constexpr std::chrono::days TRASH_KEEP_TIME{30};

// The trash's own record of time between starts (TrashClock), in the trash folder.
inline constexpr std::string_view TRASH_CLOCK_FILE_NAME = "trash_clock.json";

// Run once at each start: removes for good what has been in the trash longer than
// TRASH_KEEP_TIME, both by the config clock and by the trash's own count of time between
// starts, so a clock set wrong never empties the trash. Any thread; failures are skipped so the
// next start tries again. Returns the count.
std::size_t purge_expired_trash(const ConversationStore& conversations,
                                const CharacterStore& characters, const PersonaStore& personas);

// One trashed item of any kind, as the Trash lists it.
struct TrashItem {
    enum class Kind { conversation, character, persona };
    Kind kind = Kind::conversation;
    std::string id;
    std::string name;        // the conversation's title, the character's or persona's name
    std::string deleted_at;  // ISO-8601 UTC
};

// Everything in the three trashes, most recently deleted first. Throws what the stores throw.
std::vector<TrashItem> list_all_trash(const ConversationStore& conversations,
                                      const CharacterStore& characters,
                                      const PersonaStore& personas);
// Puts the item back; false when it is no longer in the trash.
bool restore_trash_item(const TrashItem& item, const ConversationStore& conversations,
                        const CharacterStore& characters, const PersonaStore& personas);
// Removes the item for good; false when it is no longer in the trash.
bool delete_trash_item(const TrashItem& item, const ConversationStore& conversations,
                       const CharacterStore& characters, const PersonaStore& personas);

}  // namespace quellor::store
