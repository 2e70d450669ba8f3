#include "store/trash.h"

#include <algorithm>

#include "config/clock.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"

namespace quellor::store {

std::size_t purge_expired_trash(const ConversationStore& conversations,
                                const CharacterStore& characters, const PersonaStore& personas) {
    const auto cutoff = config::now() - TRASH_KEEP_TIME;
    std::size_t removed = 0;
    try {
        removed += conversations.purge_trash(cutoff);
    } catch (const std::exception&) {
        // A locked database is left for the next start.
    }
    removed += characters.purge_trash(cutoff);
    removed += personas.purge_trash(cutoff);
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
