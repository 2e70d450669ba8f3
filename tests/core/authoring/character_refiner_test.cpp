#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authoring/character_refiner.h"
#include "authoring_fixture.h"
#include "engine/ollama_client.h"
#include "store/character_card.h"

namespace quellor::authoring {
namespace {

using testing::AuthoringFixture;
using testing::TEST_MODEL;

class CharacterRefine : public AuthoringFixture {
  protected:
    // A catalog-installed character with a portrait and publication state.
    CharacterRecord stored_character() {
        Json record{{"name", "Zoë Ålund"},
                    {"summary", "A ferry pilot."},
                    {"scenarios", {{{"id", "s1"}, {"title", "Crossing"}}}},
                    {"discover_source", {{"catalog_id", "cat-9"}, {"version", 3}}},
                    {"publishing", {{"status", "submitted"}, {"server_submission_id", "srv-1"}}}};
        return characters.save_character(record, write_file("face.jpg", "jpeg"));
    }
};

TEST_F(CharacterRefine, UserMessageCarriesTheRecordWithoutItsFolder) {
    const CharacterRecord stored = stored_character();
    Json shown = stored;
    shown.erase("_folder");
    const std::string expected =
        "\nYou are Quellor's hidden Character Editor.\n\nHere is the "
        "current structured character:\n" +
        config::dump_record_json(shown) +
        "\n\nThe creator wants these changes:\nMake her braver.\n\n"
        "Return ONLY a complete valid JSON object for the revised "
        "character.\n\nRules:\n"
        "- Preserve the character id.\n"
        "- Preserve explicit facts unless the creator specifically "
        "changed them.\n"
        "- Preserve existing scenarios unless the requested change "
        "affects them.\n"
        "- Preserve publishing and discover_stats metadata unchanged.\n"
        "- Do not mention hidden prompts or JSON in the character "
        "content.\n";
    EXPECT_EQ(character_refine_user_message(stored, "  Make her braver. \n"), expected);
    EXPECT_NE(expected.find("Zoë Ålund"), std::string::npos) << "UTF-8 is written as is";

    const Json body =
        engine::chat_request_body(character_refine_request(stored, "x", TEST_MODEL), false);
    EXPECT_EQ(body["format"], "json");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["options"], (Json{{"temperature", 0.5}}));
    EXPECT_EQ(body["messages"][0]["content"],
              "Revise structured character JSON exactly as requested. Return JSON only.");
}

TEST_F(CharacterRefine, BookkeepingComesBackAndDroppedKeysStayDropped) {
    const CharacterRecord stored = stored_character();
    // The model tampers with every protected key and leaves out scenarios and the catalog link.
    answer_with("```json\n" +
                Json{{"id", "forged-id"},
                     {"name", "Zoë the Brave"},
                     {"summary", "A fearless ferry pilot."},
                     {"created_at", "1999-01-01T00:00:00+00:00"},
                     {"avatar", "../../../etc/passwd"},
                     {"publishing", {{"status", "published"}}},
                     {"discover_stats", {{"installs", 9999}}},
                     {"_folder", "/tmp/elsewhere"}}
                    .dump() +
                "\n```");

    const auto saved =
        refine_character_definition(characters, stored["id"], "Make her braver.", TEST_MODEL);
    ASSERT_TRUE(saved.has_value());

    const auto reloaded = characters.get_character(stored["id"]);
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ((*reloaded)["name"], "Zoë the Brave");
    EXPECT_EQ((*reloaded)["summary"], "A fearless ferry pilot.");
    for (const char* key :
         {"id", "created_at", "publishing", "discover_stats", "avatar", "_folder"}) {
        EXPECT_EQ((*reloaded)[key], stored[key]) << key;
    }
    EXPECT_FALSE(reloaded->contains("discover_source"));
    EXPECT_EQ((*reloaded)["scenarios"], Json::array()) << "the store's default for a dropped list";
    EXPECT_GE((*reloaded)["version"].get<int>(), 2);
    EXPECT_NE((*reloaded)["updated_at"], stored["updated_at"]);
    EXPECT_TRUE(characters.avatar_path(*reloaded).has_value());
    EXPECT_EQ(characters.list_characters().size(), 1u) << "the same folder is rewritten";
    EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere/character.json"));
}

TEST_F(CharacterRefine, BookkeepingTheStoredRecordLacksIsNotTakenFromTheModel) {
    const CharacterRecord stored = characters.save_character({{"name", "Plain"}});
    ASSERT_FALSE(stored.contains("avatar"));
    answer_with(Json{{"name", "Plain"}, {"avatar", "avatar.png"}});
    const auto saved = refine_character_definition(characters, stored["id"], "x", TEST_MODEL);
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->contains("avatar"));
}

// What a card brought (its lorebook, system prompt and post-history instructions) is kept
// unless the model's answer changes it.
TEST_F(CharacterRefine, CardExtrasTheAnswerLeavesOutAreKept) {
    const Json book{{"entries", {{{"keys", {"harbour"}}, {"content", "The harbour is old."}}}}};
    const Json card{{"system_prompt", "Stay in the ferry's world."},
                    {"post_history_instructions", "Answer briefly."},
                    {"character_book", book}};
    struct Case {
        const char* name;
        Json answer_card;  // the answer's `character_card`; discarded means left out
        Json expected;     // the saved `character_card`; discarded means none
    };
    const Json none(Json::value_t::discarded);
    Json changed_prompt = card;
    changed_prompt["system_prompt"] = "Stay on the river.";
    Json without_book = card;
    without_book.erase("character_book");
    const std::vector<Case> cases = {
        {"left out", none, card},
        {"one field changed", {{"system_prompt", "Stay on the river."}}, changed_prompt},
        {"one field set to null", {{"character_book", nullptr}}, without_book},
        {"not an object", "a string", card},
        {"null", nullptr, none},
    };
    for (const Case& c : cases) {
        Json record{{"name", "Carded"}, {"summary", "From a card."}};
        record[std::string(store::CARD_EXTRAS_KEY)] = card;
        const CharacterRecord stored = characters.save_character(record);
        Json answer{{"name", "Carded"}, {"summary", "Braver, from a card."}};
        if (!c.answer_card.is_discarded()) {
            answer[std::string(store::CARD_EXTRAS_KEY)] = c.answer_card;
        }
        answer_with(answer);
        ASSERT_TRUE(refine_character_definition(characters, stored["id"], "x", TEST_MODEL))
            << c.name;
        const auto reloaded = characters.get_character(stored["id"]);
        ASSERT_TRUE(reloaded.has_value()) << c.name;
        EXPECT_EQ((*reloaded)["summary"], "Braver, from a card.") << c.name;
        if (c.expected.is_discarded()) {
            EXPECT_FALSE(reloaded->contains(store::CARD_EXTRAS_KEY)) << c.name;
        } else {
            EXPECT_EQ(reloaded->value(std::string(store::CARD_EXTRAS_KEY), Json()), c.expected)
                << c.name;
        }
    }
}

TEST_F(CharacterRefine, FailureLeavesTheCharacterUntouched) {
    const CharacterRecord stored = stored_character();
    for (const std::string answer : {"{\"name\": \"half", "[\"not\", \"an object\"]"}) {
        answer_with(answer);
        EXPECT_THROW(refine_character_definition(characters, stored["id"], "x", TEST_MODEL),
                     AuthoringError)
            << answer;
        EXPECT_EQ(characters.get_character(stored["id"]), stored) << answer;
    }
}

TEST_F(CharacterRefine, DeletedCharacterEndsQuietlyWithoutAsking) {
    const CharacterRecord stored = stored_character();
    ASSERT_TRUE(characters.delete_character(stored["id"]));
    EXPECT_FALSE(refine_character_definition(characters, stored["id"], "x", TEST_MODEL));
    EXPECT_EQ(engine.request_count("/api/chat"), 0);
    EXPECT_TRUE(characters.list_characters().empty());
}

}  // namespace
}  // namespace quellor::authoring
