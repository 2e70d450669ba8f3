#include "chat/chat_setup.h"

#include <ctime>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quellor::chat {
namespace {

using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

// Fixes the local time zone for one test (POSIX rules need no zone database).
class LocalZone {
  public:
    explicit LocalZone(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }

  private:
    ScopedEnv env_;
};

std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return std::chrono::system_clock::from_time_t(timegm(&fields));
}

TEST(ChatSetup, UpdatedLabelsFollowTheLocalCalendar) {
    struct Case {
        const char* zone;
        Json value;
        const char* expected;
    };
    // "Now" is 10 June 2025, 15:00 UTC.
    const Case cases[] = {
        {"UTC0", "2025-06-10T00:30:00+00:00", "Today at 12:30 AM"},
        {"UTC0", "2025-06-09T13:05:00.250000Z", "Yesterday at 1:05 PM"},
        {"UTC0", "2025-06-10T12:00:00+00:00", "Today at 12:00 PM"},
        {"UTC0", "2024-03-05T10:00:00+00:00", "Mar 5, 2024"},
        {"UTC0", "2025-03-05T10:00:00", "Mar 5"},
        {"UTC0", "2025-07-01T09:00:00Z", "Jul 1"},
        {"UTC0", "2025-06-10T21:05:00-02:00", "Today at 11:05 PM"},
        // Three hours east of UTC: late on the 9th in UTC is already the 10th locally.
        {"XST-3", "2025-06-09T22:30:00+00:00", "Today at 1:30 AM"},
        {"XST-3", "2025-06-08T22:30:00+00:00", "Yesterday at 1:30 AM"},
        // A value without an offset is local time.
        {"XST-3", "2025-06-10T09:05:00", "Today at 9:05 AM"},
        {"UTC0", "not a time", ""},
        {"UTC0", "2025-13-01T00:00:00Z", ""},
        {"UTC0", "2025-06-10T00:30:00+0000", ""},
        {"UTC0", nullptr, ""},
        {"UTC0", 17, ""},
    };
    for (const Case& c : cases) {
        LocalZone zone(c.zone);
        EXPECT_EQ(conversation_updated_label(c.value, utc(2025, 6, 10, 15, 0)), c.expected)
            << c.zone << " " << c.value.dump();
    }
    ::tzset();
}

TEST(ChatSetup, CardIdentityNamesTheGroupOrTheCharacter) {
    TempAppData data;
    store::CharacterStore characters;
    const Json saved = characters.save_character({{"name", "Mara Quill"}});
    const Json unnamed = characters.save_character({{"name", ""}});
    const auto participant = [](const char* name) {
        return Json{{"key", std::string("local:") + name},
                    {"name", name},
                    {"character", Json{{"name", name}}}};
    };
    Json five = Json::array();
    for (const char* name : {"Ann", "Bo", "Cy", "Di", "Ed"}) {
        five.push_back(participant(name));
    }
    Json named_by_definition =
        Json::array({Json{{"key", "a"}, {"character", Json{{"name", "Zed"}}}}, "not an object",
                     Json{{"key", "b"}}});
    struct Case {
        Json row;
        std::string expected;
    };
    const Case cases[] = {
        {{{"conversation_type", "group"}, {"group_json", Json{{"participants", five}}.dump()}},
         "Group \u00b7 Ann, Bo, Cy +2"},
        {{{"conversation_type", "group"},
          {"group_snapshot",
           Json{{"participants", Json::array({participant("Ann"), participant("Bo")})}}}},
         "Group \u00b7 Ann, Bo"},
        {{{"conversation_type", "group"},
          {"group_json", Json{{"participants", named_by_definition}}.dump()}},
         "Group \u00b7 Zed"},
        {{{"conversation_type", "group"}, {"group_json", "{broken"}}, "Group conversation"},
        {{{"conversation_type", "single"}, {"character_id", saved["id"]}}, "Mara Quill"},
        {{{"conversation_type", "single"}, {"character_id", unnamed["id"]}},
         "Character conversation"},
        {{{"conversation_type", "single"}, {"character_id", "deleted"}}, "Character conversation"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conversation_card_identity(c.row, characters), c.expected) << c.row.dump();
    }
}

TEST(ChatSetup, CardPortraitFallsBackToInitialsSources) {
    TempAppData data;
    store::CharacterStore characters;
    struct Case {
        Json row;
        std::string name;
        std::string fallback;
    };
    const Case cases[] = {
        {{{"conversation_type", "single"}, {"character_id", "gone"}}, "Character", "AI"},
        {{{"conversation_type", "group"}, {"group_json", "[]"}}, "", "G"},
        {{{"conversation_type", "group"},
          {"group_json",
           Json{{"host_key", "local:b"},
                {"participants", Json::array({Json{{"key", "local:a"}, {"name", "Ann"}},
                                              Json{{"key", "local:b"}, {"name", "Bo Reed"}}})}}
               .dump()}},
         "Bo Reed",
         "G"},
        {{{"conversation_type", "group"},
          {"group_json",
           Json{{"participants", Json::array({Json{{"key", "x"}, {"character", Json::object()}}})}}
               .dump()}},
         "Group",
         "G"},
    };
    for (const Case& c : cases) {
        const CardPortrait portrait = conversation_card_portrait_info(c.row, characters);
        EXPECT_FALSE(portrait.path) << c.row.dump();
        EXPECT_EQ(portrait.name, c.name) << c.row.dump();
        EXPECT_EQ(portrait.fallback_initials, c.fallback) << c.row.dump();
    }
}

TEST(ChatSetup, ScenarioChoicesEndWithTheOpenConversation) {
    const Json character{
        {"name", "Mara"},
        {"opening_message", "Hello."},
        {"scenarios", Json::array({Json{{"id", "s1"}, {"title", "Dock"}}, "not a scenario",
                                   Json{{"id", "s2"}, {"title", ""}}})}};
    const auto choices = scenario_choices(character);
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0]["id"], "s1");
    EXPECT_EQ(choices[2]["title"], "Open conversation");
    EXPECT_TRUE(choices[2]["id"].is_null());
    EXPECT_EQ(choices[2]["opening_message"], "Hello.");
    EXPECT_EQ(scenario_title_line(1, 3, choices[1]), "2 of 3   \u00b7   Scenario");
    const auto bare = scenario_choices(Json{{"name", "Bare"}});
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0]["opening_message"], "");
    EXPECT_EQ(scenario_title_line(0, 1, bare[0]), "1 of 1   \u00b7   Open conversation");
}

TEST(ChatSetup, PreferredCharacterIsTheLastThenTheBuiltInThenTheFirst) {
    const std::vector<Json> library{Json{{"id", "a"}, {"name", "Ann"}},
                                    Json{{"id", "n"}, {"name", "  Nell HARROW "}},
                                    Json{{"id", "c"}, {"name", "Cy"}}};
    EXPECT_EQ(preferred_new_chat_character(library, Json{{"last_chat_character_id", "c"}})["id"],
              "c");
    EXPECT_EQ(preferred_new_chat_character(library, Json{{"last_chat_character_id", "gone"}})["id"],
              "n");
    EXPECT_EQ(preferred_new_chat_character({library[0], library[2]}, Json::object())["id"], "a");
    EXPECT_TRUE(preferred_new_chat_character({}, Json::object()).is_null());
}

TEST(ChatSetup, StoredPersonaIsFoundByIdThenByAUniqueName) {
    TempAppData data;
    store::PersonaStore personas;
    const Json renamed = personas.save_persona({{"name", "Ada Renamed"}});
    const Json twin_a = personas.save_persona({{"name", "Twin"}});
    personas.save_persona({{"name", "Twin"}});
    const Json unique = personas.save_persona({{"name", "Solo"}});

    // Found by the stored persona id although the name changed since.
    Json joined = hydrate_persona_artwork(personas, Json{{"id", "old-id"}, {"name", "Ada"}},
                                          renamed["id"].get<std::string>());
    EXPECT_EQ(joined["id"], renamed["id"]);
    EXPECT_EQ(joined["name"], "Ada");  // the snapshot keeps its own text
    // Found by the snapshot's own id when no persona id was stored.
    joined =
        hydrate_persona_artwork(personas, Json{{"id", twin_a["id"]}, {"name", "X"}}, std::nullopt);
    EXPECT_EQ(joined["id"], twin_a["id"]);
    // Gone by id: matched by a name that exactly one persona has.
    joined = hydrate_persona_artwork(personas, Json{{"id", "gone"}, {"name", " Solo "}}, "gone2");
    EXPECT_EQ(joined["id"], unique["id"]);
    EXPECT_TRUE(joined.contains("_folder"));
    // Two personas share the name: no match, the snapshot stands alone.
    joined =
        hydrate_persona_artwork(personas, Json{{"id", "gone"}, {"name", "Twin"}}, std::nullopt);
    EXPECT_EQ(joined["id"], "gone");
    EXPECT_FALSE(joined.contains("_folder"));
    // No snapshot: the local persona itself.
    joined = hydrate_persona_artwork(personas, Json(), unique["id"].get<std::string>());
    EXPECT_EQ(joined["name"], "Solo");
    EXPECT_TRUE(hydrate_persona_artwork(personas, Json(), std::nullopt).is_null());
}

TEST(ChatSetup, CountAndMetaTexts) {
    EXPECT_EQ(conversation_count_text(0), "0 conversations");
    EXPECT_EQ(conversation_count_text(1), "1 conversation");
    EXPECT_EQ(conversation_count_text(2), "2 conversations");
    EXPECT_EQ(conversation_meta_line("Mara", "Today at 9:05 PM"), "Mara  \u00b7  Today at 9:05 PM");
    EXPECT_EQ(conversation_meta_line("Mara", ""), "Mara");
    EXPECT_EQ(conversation_status_line(Json(), Json()), "Assistant");
    EXPECT_EQ(conversation_status_line(Json{{"name", "Mara"}}, Json{{"title", "Dock"}}),
              "Mara  \u00b7  Dock");
    EXPECT_EQ(conversation_status_line(Json{{"name", ""}}, Json{{"id", "s"}}),
              "Character  \u00b7  Scenario");
}

}  // namespace
}  // namespace quellor::chat
