#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "authoring/character_builder.h"

namespace quellor::authoring {

inline constexpr std::string_view MISSING_INSTRUCTION_MESSAGE = "Describe what you want to change.";

// The bookkeeping keys a refinement never takes from the model.
inline constexpr std::string_view RESTORED_KEYS[] = {
    "id", "created_at", "publishing", "discover_stats", "avatar", "_folder"};

std::string character_refine_system_message();
// `stored` is the record as the store returned it; `_folder` is left out of the prompt.
std::string character_refine_user_message(const CharacterRecord& stored,
                                          const std::string& instruction);
engine::ChatRequest character_refine_request(const CharacterRecord& stored,
                                             const std::string& instruction,
                                             const std::string& model);

// The model's revised object with the stored bookkeeping put back. A bookkeeping key the
// stored record lacks is removed rather than taken from the model. The card's extras
// (`character_card`) the answer leaves out are kept from the stored record.
CharacterRecord restore_bookkeeping(Json revised, const CharacterRecord& stored);

// The whole refinement, blocking: reload the character, ask the engine, restore the
// bookkeeping and save over the same folder. None when the character no longer exists.
// Throws engine::EngineError, AuthoringError or the store's errors.
std::optional<CharacterRecord> refine_character_definition(const store::CharacterStore& store,
                                                           const std::string& character_id,
                                                           const std::string& instruction,
                                                           const std::string& model,
                                                           const OnRequestOpen& on_open = {});

}  // namespace quellor::authoring
