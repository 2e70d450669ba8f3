#include "authoring/character_refiner.h"

#include <utility>

#include "config/text.h"
#include "store/character_card.h"

namespace quellor::authoring {

std::string character_refine_system_message() {
    return "Revise structured character JSON exactly as requested. Return JSON only.";
}

std::string character_refine_user_message(const CharacterRecord& stored,
                                          const std::string& instruction) {
    Json current = stored;
    if (current.is_object()) {
        current.erase("_folder");
    }
    std::string text;
    text += "\n";
    text += "You are Quellor's hidden Character Editor.\n";
    text += "\n";
    text += "Here is the current structured character:\n";
    text += config::dump_record_json(current) + "\n";
    text += "\n";
    text += "The creator wants these changes:\n";
    text += config::trim(instruction) + "\n";
    text += "\n";
    text += "Return ONLY a complete valid JSON object for the revised character.\n";
    text += "\n";
    text += "Rules:\n";
    text += "- Preserve the character id.\n";
    text += "- Preserve explicit facts unless the creator specifically changed them.\n";
    text += "- Preserve existing scenarios unless the requested change affects them.\n";
    text += "- Preserve publishing and discover_stats metadata unchanged.\n";
    text += "- Do not mention hidden prompts or JSON in the character content.\n";
    return text;
}

engine::ChatRequest character_refine_request(const CharacterRecord& stored,
                                             const std::string& instruction,
                                             const std::string& model) {
    engine::ChatRequest request;
    request.model = model;
    request.messages = Json::array({
        {{"role", "system"}, {"content", character_refine_system_message()}},
        {{"role", "user"}, {"content", character_refine_user_message(stored, instruction)}},
    });
    request.format = "json";
    request.options = Json{{"temperature", 0.5}};
    request.timeout = std::chrono::seconds(1200);
    return request;
}

namespace {

// A card's extras (its lorebook, system prompt and post-history instructions) are rarely
// repeated by the model: a field its answer leaves out is kept, one it sets to null is removed.
void keep_card_extras(Json& revised, const CharacterRecord& stored) {
    const std::string key(store::CARD_EXTRAS_KEY);
    const auto kept = stored.find(key);
    if (kept == stored.end() || !kept->is_object()) {
        return;
    }
    const auto answered = revised.find(key);
    if (answered == revised.end() || !(answered->is_object() || answered->is_null())) {
        revised[key] = *kept;
        return;
    }
    if (answered->is_null()) {
        revised.erase(key);
        return;
    }
    Json merged = *kept;
    for (const auto& [field, value] : answered->items()) {
        if (value.is_null()) {
            merged.erase(field);
        } else {
            merged[field] = value;
        }
    }
    revised[key] = std::move(merged);
}

}  // namespace

CharacterRecord restore_bookkeeping(Json revised, const CharacterRecord& stored) {
    if (!revised.is_object()) {
        throw AuthoringError("The local AI did not answer with a JSON object.");
    }
    for (const std::string_view key_view : RESTORED_KEYS) {
        const std::string key(key_view);
        if (const auto it = stored.find(key); it != stored.end()) {
            revised[key] = *it;
        } else {
            revised.erase(key);
        }
    }
    keep_card_extras(revised, stored);
    return revised;
}

std::optional<CharacterRecord> refine_character_definition(const store::CharacterStore& store,
                                                           const std::string& character_id,
                                                           const std::string& instruction,
                                                           const std::string& model,
                                                           const OnRequestOpen& on_open) {
    const std::optional<CharacterRecord> stored = store.get_character(character_id);
    if (!stored) {
        return std::nullopt;
    }
    const std::string content =
        engine::chat_once(character_refine_request(*stored, instruction, model), on_open);
    const CharacterRecord revised = restore_bookkeeping(parse_character_json(content), *stored);
    return store.save_character(revised);
}

}  // namespace quellor::authoring
