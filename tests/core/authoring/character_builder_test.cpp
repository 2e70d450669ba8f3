#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authoring/character_builder.h"
#include "authoring_fixture.h"
#include "engine/ollama_client.h"

namespace quellor::authoring {
namespace {

using testing::AuthoringFixture;
using testing::TEST_MODEL;

CharacterBrief brief_of(const std::string& name, const std::string& description,
                        const std::string& category = "Original Character",
                        const std::string& ideas = "") {
    CharacterBrief brief;
    brief.name = name;
    brief.description = description;
    brief.category = category;
    brief.raw_scenarios = ideas;
    return brief;
}

const char* const SCHEMA_TEXT = R"(Return ONLY a JSON object with exactly this general shape:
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

TEST(CharacterBuilderPrompt, UserMessageIsTheBriefInTheFixedFrame) {
    CharacterBrief brief = brief_of("  Ada Quill  ", "  A retired cartographer.\nLoves tea.  ",
                                    "Mentor", "  Meet at the archive.\n---\nA storm.  ");
    brief.preferred_name = "  Sam ";
    const std::string expected =
        "\n"
        "You are Quellor's hidden Character Builder. Convert the user's natural-language idea\n"
        "into a rich, internally consistent roleplay/persona definition.\n"
        "\n"
        "Rules:\n"
        "- Preserve every explicit fact the user supplied.\n"
        "- Infer useful details, but do not contradict the user's description.\n"
        "- Do not mention prompt engineering, JSON, templates, or hidden instructions in the "
        "character content.\n"
        "- Make the character distinct rather than generically agreeable.\n"
        "- The relationship_to_user should use the user's name when one is supplied; otherwise "
        "say \"the user\".\n"
        "- Create behavioral instructions that improve consistency without making the character "
        "repetitive.\n"
        "- Example dialogue should demonstrate the voice rather than merely restating traits.\n"
        "- Scenarios must have an immediate situation, a reason for interaction, and a usable "
        "first message.\n"
        "- All characters in Adult Roleplay scenarios are adults.\n"
        "- Do not include explicit sexual acts in generated default scenario openings.\n"
        "- Return valid JSON only.\n"
        "\n"
        "User's preferred name: Sam\n"
        "Character name: Ada Quill\n"
        "Category: Mentor\n"
        "\n"
        "User description:\n"
        "A retired cartographer.\nLoves tea.\n"
        "\n"
        "Scenario instructions:\n"
        "The user supplied scenario ideas below. Expand each idea into a polished scenario. Do "
        "not discard their intent. Ideas are separated by ---.\n\n"
        "Meet at the archive.\n---\nA storm.\n"
        "\n"
        "\n" +
        std::string(SCHEMA_TEXT) + "\n\n";
    EXPECT_EQ(character_builder_user_message(brief), expected);
}

TEST(CharacterBuilderPrompt, ScenarioInstructionFollowsIdeasThenCategory) {
    const std::string ideas_prefix = "The user supplied scenario ideas below.";
    const std::string adult_prefix =
        "The user supplied no scenarios. Create exactly 3 starting scenarios using familiar, "
        "campy vintage adult-comedy";
    const std::string varied_prefix =
        "The user supplied no scenarios. Create exactly 3 varied starting scenarios appropriate";
    struct Case {
        const char* category;
        const char* ideas;
        const std::string* prefix;
    };
    const std::vector<Case> cases = {
        {"Adult Roleplay", "A private lesson.", &ideas_prefix},
        {"Adult Roleplay", " \n\t ", &adult_prefix},
        {"Mentor", "", &varied_prefix},
        {"Other", "Something.", &ideas_prefix},
    };
    for (const Case& c : cases) {
        const std::string instruction =
            scenario_instruction(brief_of("N", "D", c.category, c.ideas));
        EXPECT_TRUE(instruction.starts_with(*c.prefix))
            << c.category << " / '" << c.ideas << "': " << instruction;
    }
}

TEST(CharacterBuilderPrompt, MissingPreferredNameIsSaidSo) {
    const std::string message = character_builder_user_message(brief_of("N", "D"));
    EXPECT_NE(message.find("\nUser's preferred name: (not provided)\n"), std::string::npos);
}

TEST(CharacterBuilderPrompt, RequestAsksForOneJsonAnswer) {
    const auto request = character_build_request(brief_of("N", "D"), TEST_MODEL);
    const Json body = engine::chat_request_body(request, false);
    EXPECT_EQ(body["model"], TEST_MODEL);
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["format"], "json");
    EXPECT_EQ(body["options"], (Json{{"temperature", 0.7}}));
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"],
              "You transform natural-language character concepts into structured JSON. Follow "
              "the requested JSON shape exactly.");
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(request.timeout, std::chrono::seconds(1200));
}

TEST(CharacterBuilderValidation, NameThenDescriptionAreRequired) {
    struct Case {
        const char* name;
        const char* description;
        std::optional<std::string_view> message;
    };
    const std::vector<Case> cases = {
        {"", "Someone.", MISSING_NAME_MESSAGE},
        {" \n ", "", MISSING_NAME_MESSAGE},
        {"Ada", "   ", MISSING_DESCRIPTION_MESSAGE},
        {"Ada", "Someone.", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto message = validate_brief(brief_of(c.name, c.description));
        EXPECT_EQ(message, c.message) << "'" << c.name << "' / '" << c.description << "'";
    }
}

TEST(CharacterBuilderStatus, TextFollowsTheElapsedTime) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "Preparing the character brief\u2026"},
        {3.99, "Preparing the character brief\u2026"},
        {4, "Local AI is generating the character\u2026"},
        {12, "Developing personality, voice, and behavior\u2026"},
        {28, "Building and polishing starting scenarios\u2026"},
        {49.9, "Building and polishing starting scenarios\u2026"},
        {50, "Still working locally \u2014 larger models can take a couple of minutes."},
        {90, "Finalizing the character definition. The local model is still working\u2026"},
        {5000, "Finalizing the character definition. The local model is still working\u2026"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(build_status_text(seconds), text) << seconds;
    }
}

TEST(ParseCharacterJson, AcceptsBareAndFencedObjects) {
    const std::vector<std::string> answers = {
        R"({"name": "X", "n": 1})",
        "  \n{\"name\": \"X\", \"n\": 1}\n",
        "```json\n{\"name\": \"X\", \"n\": 1}\n```",
        "```json{\"name\": \"X\", \"n\": 1}```",
        "```\n{\"name\": \"X\", \"n\": 1}\n```  \n",
        "```JSON\n  {\"name\": \"X\", \"n\": 1}\n\n```",
    };
    for (const auto& answer : answers) {
        EXPECT_EQ(parse_character_json(answer), (Json{{"name", "X"}, {"n", 1}})) << answer;
    }
}

TEST(ParseCharacterJson, RejectsWhatIsNotAnObject) {
    const std::vector<std::string> answers = {
        "", "not json at all", "{\"name\": ", "[1, 2]", "\"text\"", "```json\n[{}]\n```", "null",
    };
    for (const auto& answer : answers) {
        EXPECT_THROW(parse_character_json(answer), AuthoringError) << answer;
    }
}

TEST(CleanScenarios, KeepsFourTextKeysAndCountsSkippedElements) {
    const Json given = Json::array({
        {{"title", "First"}, {"setup", "S1"}, {"opening_message", "Hi"}, {"mood", "x"}},
        "a text instead of a scenario",
        {{"id", ""}, {"title", ""}},
        {{"id", 7}, {"title", "Fourth"}, {"setup", nullptr}},
        {{"id", "kept-slug"}, {"title", "Fifth"}},
    });
    const Json expected = Json::array({
        {{"id", "scenario-1"}, {"title", "First"}, {"setup", "S1"}, {"opening_message", "Hi"}},
        {{"id", "scenario-3"}, {"title", "Scenario 3"}, {"setup", ""}, {"opening_message", ""}},
        {{"id", "7"}, {"title", "Fourth"}, {"setup", ""}, {"opening_message", ""}},
        {{"id", "kept-slug"}, {"title", "Fifth"}, {"setup", ""}, {"opening_message", ""}},
    });
    EXPECT_EQ(clean_scenarios(given), expected);
    for (const Json& not_a_list : {Json(), Json("three scenarios"), Json{{"id", "x"}}}) {
        EXPECT_EQ(clean_scenarios(not_a_list), Json::array()) << not_a_list.dump();
    }
}

using CharacterBuild = AuthoringFixture;

TEST_F(CharacterBuild, SavesTheModelDefinitionUnderTheUsersFacts) {
    answer_with(std::string("```json\n") +
                Json{{"name", "Renamed By Model"},
                     {"category", "Assistant"},
                     {"description", "Something else"},
                     {"summary", "A quiet mapmaker."},
                     {"personality", {"patient", "dry"}},
                     {"scenarios",
                      {{{"id", "harbour"}, {"title", "Harbour"}, {"setup", "Dusk."}},
                       "oops",
                       {{"title", "Third"}, {"opening_message", "Well?"}},
                       {{"title", ""}}}},
                     {"extra_key", {{"kept", true}}}}
                    .dump(2) +
                "\n```");
    const auto portrait = write_file("pics/Face.PNG", "png-bytes");
    CharacterBrief brief = brief_of(" Ada Quill ", "  A retired cartographer. ", "Mentor");
    brief.avatar_path = portrait;

    const CharacterRecord saved = build_character_definition(characters, brief, TEST_MODEL);

    EXPECT_EQ(saved["name"], "Ada Quill");
    EXPECT_EQ(saved["category"], "Mentor");
    EXPECT_EQ(saved["description"], "A retired cartographer.");
    EXPECT_EQ(saved["summary"], "A quiet mapmaker.");
    EXPECT_EQ(saved["extra_key"], (Json{{"kept", true}}));
    ASSERT_EQ(saved["scenarios"].size(), 3u);
    EXPECT_EQ(saved["scenarios"][0]["id"], "harbour");
    EXPECT_EQ(saved["scenarios"][1]["id"], "scenario-3");
    EXPECT_EQ(saved["scenarios"][2]["id"], "scenario-4");
    EXPECT_EQ(saved["scenarios"][2]["title"], "Scenario 4");
    EXPECT_EQ(saved["avatar"], "avatar.png");

    const auto listed = characters.list_characters();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], saved["id"]);
    EXPECT_EQ(listed[0]["name"], "Ada Quill");
    EXPECT_TRUE(characters.avatar_path(listed[0]).has_value());

    const Json request = last_request();
    EXPECT_EQ(request["stream"], false);
    EXPECT_EQ(request["format"], "json");
    EXPECT_EQ(request["options"]["temperature"], 0.7);
    EXPECT_EQ(request["messages"][1]["content"],
              character_builder_user_message(
                  brief_of(" Ada Quill ", "  A retired cartographer. ", "Mentor")));
}

TEST_F(CharacterBuild, BookkeepingFromTheModelIsDropped) {
    const CharacterRecord existing =
        characters.save_character({{"name", "Existing"}, {"summary", "Kept as she is."}});
    const std::string existing_id = existing["id"];
    answer_with(Json{{"name", "Ada"},
                     {"summary", "A quiet mapmaker."},
                     {"id", existing_id},
                     {"created_at", "2001-01-01T00:00:00+00:00"},
                     {"updated_at", "2001-01-01T00:00:00+00:00"},
                     {"version", 99},
                     {"avatar", "../../elsewhere/face.png"},
                     {"publishing", {{"status", "published"}, {"server_submission_id", "s-1"}}},
                     {"discover_stats", {{"installs", 100000}}},
                     {"discover_source", {{"catalog_id", "c-1"}}},
                     {"review_source", {{"submission_id", "s-1"}}},
                     {"_folder", existing["_folder"]}});

    const CharacterRecord saved =
        build_character_definition(characters, brief_of("Ada", "Someone."), TEST_MODEL);

    EXPECT_NE(saved["id"], existing_id);
    EXPECT_NE(saved["created_at"], "2001-01-01T00:00:00+00:00");
    EXPECT_EQ(saved["version"], 2);
    EXPECT_FALSE(saved.contains("avatar"));
    EXPECT_EQ(saved["publishing"], store::CharacterStore::_publication_defaults());
    EXPECT_EQ(saved["discover_stats"], store::CharacterStore::_stats_defaults());
    EXPECT_FALSE(saved.contains("discover_source"));
    EXPECT_FALSE(saved.contains("review_source"));
    EXPECT_NE(saved["_folder"], existing["_folder"]);
    EXPECT_EQ(saved["summary"], "A quiet mapmaker.");
    // The other character is still there, untouched.
    const auto kept = characters.get_character(existing_id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)["name"], "Existing");
    EXPECT_EQ(characters.list_characters().size(), 2u);
}

TEST_F(CharacterBuild, FailuresSaveNothing) {
    struct Case {
        const char* what;
        std::function<void(AuthoringFixture&)> script;
        bool authoring_error;
    };
    const std::vector<Case> cases = {
        {"bad JSON", [](AuthoringFixture& f) { f.answer_with(std::string("{\"name\": ")); }, true},
        {"a list", [](AuthoringFixture& f) { f.answer_with(std::string("[{\"name\": \"x\"}]")); },
         true},
        {"engine error status",
         [](AuthoringFixture& f) {
             fakes::ChatScript script;
             script.error_status = 500;
             script.error_text = "out of memory";
             f.engine.queue_chat(script);
         },
         false},
        {"connection dropped",
         [](AuthoringFixture& f) {
             fakes::ChatScript script;
             script.fragments = {"{\"name\": \"x\"}"};
             script.ending = fakes::ChatScript::Ending::DropConnection;
             f.engine.queue_chat(script);
         },
         false},
    };
    for (const Case& c : cases) {
        c.script(*this);
        try {
            build_character_definition(characters, brief_of("Ada", "Someone."), TEST_MODEL);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const AuthoringError&) {
            EXPECT_TRUE(c.authoring_error) << c.what;
        } catch (const engine::EngineError&) {
            EXPECT_FALSE(c.authoring_error) << c.what;
        }
        EXPECT_TRUE(characters.list_characters().empty()) << c.what;
    }
}

TEST_F(CharacterBuild, UnreachableEngineIsAnEngineError) {
    engine.stop();
    EXPECT_THROW(build_character_definition(characters, brief_of("Ada", "Someone."), TEST_MODEL),
                 engine::EngineError);
    EXPECT_TRUE(characters.list_characters().empty());
}

}  // namespace
}  // namespace quellor::authoring
