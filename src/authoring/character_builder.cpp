#include "authoring/character_builder.h"

#include <cctype>
#include <initializer_list>
#include <utility>

#include "config/text.h"

namespace quellor::authoring {

namespace {

std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    bool first = true;
    for (const std::string_view line : lines) {
        if (!first) {
            out += '\n';
        }
        out += line;
        first = false;
    }
    return out;
}

// The shape the builder asks for; braces are literal text of the prompt.
constexpr std::string_view SCHEMA_BLOCK =
    R"(Return ONLY a JSON object with exactly this general shape:
{
  "name": "string",
  "category": "string",
  "description": "the user's core description, faithfully preserved",
  "summary": "concise but vivid character summary",
  "personality": ["trait or behavioral tendency", "..."],
  "background": "expanded background consistent with the user's facts",
  "speech_style": "how the character speaks, including mannerisms and tone",
  "relationship_to_user": "how the character regards and relates to the user",
  "behavior_rules": ["specific in-character behavioral rule", "..."],
  "example_dialogue": [
    {"user": "example line", "character": "in-character response"},
    {"user": "example line", "character": "in-character response"}
  ],
  "opening_message": "a general-purpose first greeting",
  "scenarios": [
    {
      "id": "short unique slug",
      "title": "short title",
      "setup": "scene setup written in second person where appropriate",
      "opening_message": "the character's first line in this scenario"
    }
  ]
})";

// A scenario field as text: strings as they are, other values in their JSON form.
std::string as_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string field_or(const Json& object, const char* key, const std::string& fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !config::is_truthy(*it)) {
        return fallback;
    }
    return as_text(*it);
}

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string build_status_text(double seconds) {
    if (seconds < 4) {
        return "Preparing the character brief\u2026";
    }
    if (seconds < 12) {
        return "Local AI is generating the character\u2026";
    }
    if (seconds < 28) {
        return "Developing personality, voice, and behavior\u2026";
    }
    if (seconds < 50) {
        return "Building and polishing starting scenarios\u2026";
    }
    if (seconds < 90) {
        return "Still working locally \u2014 larger models can take a couple of minutes.";
    }
    return "Finalizing the character definition. The local model is still working\u2026";
}

std::optional<std::string> validate_brief(const CharacterBrief& brief) {
    if (config::trim(brief.name).empty()) {
        return std::string(MISSING_NAME_MESSAGE);
    }
    if (config::trim(brief.description).empty()) {
        return std::string(MISSING_DESCRIPTION_MESSAGE);
    }
    return std::nullopt;
}

std::string scenario_instruction(const CharacterBrief& brief) {
    const std::string ideas = config::trim(brief.raw_scenarios);
    if (!ideas.empty()) {
        return "The user supplied scenario ideas below. Expand each idea into a polished "
               "scenario. Do not discard their intent. Ideas are separated by ---.\n\n" +
               ideas;
    }
    if (brief.category == "Adult Roleplay") {
        return "The user supplied no scenarios. Create exactly 3 starting scenarios using "
               "familiar, campy vintage adult-comedy / exploitation-film setup tropes such as an "
               "after-hours appointment, repair visit, private lesson, unexpected reunion, new "
               "neighbor, wrong room, or being stranded together. The characters are adults. "
               "Keep the setup and opening message suggestive or playful rather than sexually "
               "explicit; the conversation can develop naturally.";
    }
    return "The user supplied no scenarios. Create exactly 3 varied starting scenarios "
           "appropriate to this character's category, personality, world, and relationship to "
           "the user. Each should give the conversation an immediate situation and reason to "
           "interact.";
}

std::string character_builder_system_message() {
    return "You transform natural-language character concepts into structured JSON. Follow the "
           "requested JSON shape exactly.";
}

std::string character_builder_user_message(const CharacterBrief& brief) {
    const std::string preferred = config::trim(brief.preferred_name);
    const std::string preferred_line =
        "User's preferred name: " + (preferred.empty() ? std::string("(not provided)") : preferred);
    const std::string name_line = "Character name: " + config::trim(brief.name);
    const std::string category_line = "Category: " + brief.category;
    const std::string description = config::trim(brief.description);
    const std::string scenarios = scenario_instruction(brief);
    return join_lines({
               "",
               "You are Quellor's hidden Character Builder. Convert the user's natural-language "
               "idea",
               "into a rich, internally consistent roleplay/persona definition.",
               "",
               "Rules:",
               "- Preserve every explicit fact the user supplied.",
               "- Infer useful details, but do not contradict the user's description.",
               "- Do not mention prompt engineering, JSON, templates, or hidden instructions in "
               "the character content.",
               "- Make the character distinct rather than generically agreeable.",
               "- The relationship_to_user should use the user's name when one is supplied; "
               "otherwise say \"the user\".",
               "- Create behavioral instructions that improve consistency without making the "
               "character repetitive.",
               "- Example dialogue should demonstrate the voice rather than merely restating "
               "traits.",
               "- Scenarios must have an immediate situation, a reason for interaction, and a "
               "usable first message.",
               "- All characters in Adult Roleplay scenarios are adults.",
               "- Do not include explicit sexual acts in generated default scenario openings.",
               "- Return valid JSON only.",
               "",
               preferred_line,
               name_line,
               category_line,
               "",
               "User description:",
               description,
               "",
               "Scenario instructions:",
               scenarios,
               "",
               "",
               SCHEMA_BLOCK,
           }) +
           "\n\n";
}

engine::ChatRequest character_build_request(const CharacterBrief& brief, const std::string& model) {
    engine::ChatRequest request;
    request.model = model;
    request.messages = Json::array({
        {{"role", "system"}, {"content", character_builder_system_message()}},
        {{"role", "user"}, {"content", character_builder_user_message(brief)}},
    });
    request.format = "json";
    request.options = Json{{"temperature", 0.7}};
    request.timeout = std::chrono::seconds(1200);
    return request;
}

Json parse_character_json(const std::string& content) {
    std::string text = config::trim(content);
    if (text.starts_with("```")) {
        std::size_t start = 3;
        if (text.size() >= start + 4 && config::ascii_lower(text.substr(start, 4)) == "json") {
            start += 4;
        }
        while (start < text.size() && is_blank(text[start])) {
            ++start;
        }
        text.erase(0, start);
        if (text.ends_with("```")) {
            std::size_t end = text.size() - 3;
            while (end > 0 && is_blank(text[end - 1])) {
                --end;
            }
            text.erase(end);
        }
    }
    const Json parsed = config::parse_json_or_discarded(text);
    if (parsed.is_discarded()) {
        throw AuthoringError("The local AI answered with text that is not valid JSON.");
    }
    if (!parsed.is_object()) {
        throw AuthoringError("The local AI did not answer with a JSON object.");
    }
    return parsed;
}

Json clean_scenarios(const Json& scenarios) {
    Json cleaned = Json::array();
    if (!scenarios.is_array()) {
        return cleaned;
    }
    std::size_t n = 0;
    for (const Json& item : scenarios) {
        ++n;
        if (!item.is_object()) {
            continue;
        }
        const std::string position = std::to_string(n);
        cleaned.push_back({
            {"id", field_or(item, "id", "scenario-" + position)},
            {"title", field_or(item, "title", "Scenario " + position)},
            {"setup", field_or(item, "setup", "")},
            {"opening_message", field_or(item, "opening_message", "")},
        });
    }
    return cleaned;
}

CharacterRecord apply_brief(Json definition, const CharacterBrief& brief) {
    if (!definition.is_object()) {
        throw AuthoringError("The local AI did not answer with a JSON object.");
    }
    // The store gives the id, times and links: a model's `id` would overwrite the character
    // that has it, a `publishing` or `discover_source` would fake a history.
    for (const std::string_view key : store::CHARACTER_BOOKKEEPING_KEYS) {
        definition.erase(std::string(key));
    }
    definition["name"] = config::trim(brief.name);
    definition["category"] = brief.category;
    definition["description"] = config::trim(brief.description);
    const auto scenarios = definition.find("scenarios");
    definition["scenarios"] =
        clean_scenarios(scenarios == definition.end() ? Json() : Json(*scenarios));
    return definition;
}

CharacterRecord build_character_definition(const store::CharacterStore& store,
                                           const CharacterBrief& brief, const std::string& model,
                                           const OnRequestOpen& on_open) {
    const std::string content = engine::chat_once(character_build_request(brief, model), on_open);
    CharacterRecord character = apply_brief(parse_character_json(content), brief);
    std::optional<std::filesystem::path> avatar;
    if (brief.avatar_path && !brief.avatar_path->empty()) {
        avatar = brief.avatar_path;
    }
    return store.save_character(character, avatar);
}

}  // namespace quellor::authoring
