#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/json_format.h"
#include "engine/ollama_client.h"
#include "store/character_store.h"

namespace quellor::authoring {

using config::Json;
using store::CharacterRecord;

// A model answer that cannot become a character; the message is fit to show.
class AuthoringError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Called with the open engine response before the blocking read, so another thread may cancel it.
using OnRequestOpen = std::function<void(std::shared_ptr<net::HttpStream>)>;

// What the user typed into the creator. Texts are taken as typed; the rules trim them.
struct CharacterBrief {
    std::string name;
    std::string category = "Original Character";
    std::string description;
    std::string raw_scenarios;
    std::optional<std::filesystem::path> avatar_path;
    // The settings' `user_name`.
    std::string preferred_name;
};

inline constexpr std::string_view MISSING_NAME_MESSAGE = "Give the character a name first.";
inline constexpr std::string_view MISSING_DESCRIPTION_MESSAGE =
    "Describe the character in at least a sentence or two.";

// The creator's status line while a build has run for `seconds`.
std::string build_status_text(double seconds);

// Why the brief cannot be built (the status line text), or none when it can.
std::optional<std::string> validate_brief(const CharacterBrief& brief);

// The scenario part of the builder prompt: the user's ideas win over the category.
std::string scenario_instruction(const CharacterBrief& brief);
std::string character_builder_system_message();
std::string character_builder_user_message(const CharacterBrief& brief);
// The single-answer JSON request that builds a character with `model`.
engine::ChatRequest character_build_request(const CharacterBrief& brief, const std::string& model);

// The model's answer as a JSON object; a Markdown code fence around it is removed first.
// Throws AuthoringError for text that is not JSON or JSON that is not an object.
Json parse_character_json(const std::string& content);

// The scenarios reduced to objects of exactly id, title, setup and opening_message. Elements
// that are not objects are dropped but still count for the "scenario-{n}" / "Scenario {n}"
// fallbacks. Anything that is not a list gives an empty list.
Json clean_scenarios(const Json& scenarios);

// The model's object with the user's name, category and description and the cleaned scenarios,
// without any of the store's bookkeeping keys.
CharacterRecord apply_brief(Json definition, const CharacterBrief& brief);

// The whole build, blocking: ask the engine, parse, apply the brief and save the new character
// with the chosen portrait. Throws engine::EngineError, AuthoringError or the store's errors.
CharacterRecord build_character_definition(const store::CharacterStore& store,
                                           const CharacterBrief& brief, const std::string& model,
                                           const OnRequestOpen& on_open = {});

}  // namespace quellor::authoring
