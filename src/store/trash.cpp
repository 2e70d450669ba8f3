#include "store/trash.h"

#include <algorithm>
#include <set>

#include "config/clock.h"
#include "config/path_text.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"
#include "store/record_folders.h"
#include "store/trash_clock.h"

namespace quellor::store {

namespace fs = std::filesystem;
namespace rf = record_folders;

namespace {
// Keys of the trash clock's marks: unique within the trash (a trashed folder's name is).
constexpr std::string_view kConversationPrefix = "conversation/";
constexpr std::string_view kCharacterPrefix = "character/";
constexpr std::string_view kPersonaPrefix = "persona/";
}  // namespace

std::size_t purge_expired_trash(const ConversationStore& conversations,
                                const CharacterStore& characters, const PersonaStore& personas) {
    const auto now = config::now();
    const auto keep = std::chrono::duration_cast<std::chrono::seconds>(TRASH_KEEP_TIME);
    TrashClock clock(rf::trash_root(characters.characters_dir()) / TRASH_CLOCK_FILE_NAME);
    clock.start(now);
    std::set<std::string> listed;
    std::set<std::string> present;
    const auto expired = [&](const std::string& key, const std::string& deleted_at) {
        present.insert(key);
        return clock.expired(key, deleted_at, now, keep);
    };
    const auto folder_expired = [&](std::string_view prefix) {
        return [&expired, prefix](const rf::TrashEntry& entry) {
            return expired(std::string(prefix) + config::path_text(entry.folder.filename()),
                           entry.deleted_at);
        };
    };
    std::size_t removed = 0;
    try {
        removed += conversations.purge_trash([&](const std::string& id, const std::string& at) {
            return expired(std::string(kConversationPrefix) + id, at);
        });
        listed.insert(std::string(kConversationPrefix));
    } catch (const std::exception&) {
        // A locked database is left for the next start.
    }
    removed += characters.purge_trash(folder_expired(kCharacterPrefix));
    removed += personas.purge_trash(folder_expired(kPersonaPrefix));
    listed.insert(std::string(kCharacterPrefix));
    listed.insert(std::string(kPersonaPrefix));
    try {
        clock.save(listed, present);
    } catch (const std::exception&) {
        // Unsaved, the trash's time stands still: nothing is removed early.
    }
    return removed;
}

std::vector<TrashItem> list_all_trash(const ConversationStore& conversations,
                                      const CharacterStore& characters,
                                      const PersonaStore& personas) {
    std::vector<TrashItem> items;
    for (const auto& row : conversations.list_trash()) {
        const auto title = row.find("title");
        items.push_back({TrashItem::Kind::conversation, row["id"].get<std::string>(),
                         title != row.end() && title->is_string() ? title->get<std::string>() : "",
                         row["deleted_at"].get<std::string>()});
    }
    for (const auto& entry : characters.list_trash()) {
        items.push_back({TrashItem::Kind::character, entry.id, entry.name, entry.deleted_at});
    }
    for (const auto& entry : personas.list_trash()) {
        items.push_back({TrashItem::Kind::persona, entry.id, entry.name, entry.deleted_at});
    }
    std::stable_sort(items.begin(), items.end(), [](const TrashItem& a, const TrashItem& b) {
        return a.deleted_at > b.deleted_at;
    });
    return items;
}

bool restore_trash_item(const TrashItem& item, const ConversationStore& conversations,
                        const CharacterStore& characters, const PersonaStore& personas) {
    switch (item.kind) {
        case TrashItem::Kind::conversation:
            return conversations.restore_conversation(item.id);
        case TrashItem::Kind::character:
            return characters.restore_character(item.id).has_value();
        case TrashItem::Kind::persona:
            return personas.restore_persona(item.id).has_value();
    }
    return false;
}

bool delete_trash_item(const TrashItem& item, const ConversationStore& conversations,
                       const CharacterStore& characters, const PersonaStore& personas) {
    switch (item.kind) {
        case TrashItem::Kind::conversation: {
            for (const auto& row : conversations.list_trash()) {
                if (row["id"] == item.id) {
                    conversations.delete_conversation(item.id);
                    return true;
                }
            }
            return false;
        }
        case TrashItem::Kind::character:
            return characters.delete_trashed_character(item.id);
        case TrashItem::Kind::persona:
            return personas.delete_trashed_persona(item.id);
    }
    return false;
}

}  // namespace quellor::store
