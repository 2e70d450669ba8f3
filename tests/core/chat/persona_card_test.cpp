#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chat/persona_card.h"
#include "chat/record_text.h"

namespace quellor::chat {
namespace {

TEST(ShortenWithEllipsis, CutsOnlyPastTheLimitAndTrimsBothTimes) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {std::string(280, 'a'), std::string(280, 'a')},
        {std::string(281, 'a'), std::string(277, 'a') + "\u2026"},
        {"  " + std::string(280, 'b') + "  ", std::string(280, 'b')},
        // A blank at the cut goes before the ellipsis.
        {std::string(276, 'c') + " " + std::string(10, 'd'), std::string(276, 'c') + "\u2026"},
        // Characters, not bytes.
        {std::string(300, 'x').replace(0, 1, "\u00e9"),
         "\u00e9" + std::string(276, 'x') + "\u2026"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shorten_with_ellipsis(c.text, 280, 277), c.shown) << c.text;
    }
}

TEST(PersonaCard, TextFallsBackFromAppearanceToDescription) {
    const struct {
        Json persona;
        std::string text;
    } cases[] = {
        {{{"appearance", " tall "}, {"description", "kind"}}, "tall"},
        {{{"appearance", "  "}, {"description", " kind "}}, "kind"},
        {{{"appearance", nullptr}}, "No description yet."},
        {Json::object(), "No description yet."},
        {{{"appearance", std::string(300, 'a')}}, std::string(277, 'a') + "\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(persona_card_text(c.persona), c.text) << c.persona.dump();
    }
}

TEST(PersonaCard, LabelsJoinPronounsAndAddress) {
    const struct {
        Json persona;
        std::string labels;
    } cases[] = {
        {{{"pronouns", "she/her"}, {"address_as", "Sam"}}, "she/her  \u00b7  called \"Sam\""},
        {{{"pronouns", "they/them"}, {"address_as", ""}}, "they/them"},
        {{{"address_as", "Captain"}}, "called \"Captain\""},
        {{{"pronouns", " "}, {"address_as", ""}}, "No additional labels."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(persona_labels(c.persona), c.labels) << c.persona.dump();
    }
}

TEST(PersonaCard, MissingNameShowsPersona) {
    EXPECT_EQ(persona_display_name(Json::object()), "Persona");
    EXPECT_EQ(persona_display_name({{"name", "  "}}), "Persona");
    EXPECT_EQ(persona_delete_question({{"name", "Ada"}}),
              "Delete \"Ada\"?\n\nExisting conversations keep their frozen persona snapshot.");
}

TEST(PersonaEdit, NameIsRequiredAndAddressFallsBackToIt) {
    EXPECT_TRUE(persona_edit_problem({"  ", "x", "", "", ""}).has_value());
    EXPECT_EQ(persona_edit_problem({"", "", "", "", ""})->title, "Persona name required");
    EXPECT_FALSE(persona_edit_problem({"Ada", "", "", "", ""}).has_value());

    const Json stored = {{"id", "p1"},        {"name", "Old"},    {"avatar", "avatar.png"},
                         {"created_at", "t"}, {"custom", {1, 2}}, {"_folder", "/x"}};
    const Json saved = apply_persona_edit(stored, {" Ada ", "  ", " she ", " tall\n", " \tcoder "});
    EXPECT_EQ(saved["name"], "Ada");
    EXPECT_EQ(saved["address_as"], "Ada");
    EXPECT_EQ(saved["pronouns"], "she");
    EXPECT_EQ(saved["appearance"], "tall");
    EXPECT_EQ(saved["description"], "coder");
    for (const char* kept : {"id", "avatar", "created_at", "custom", "_folder"}) {
        EXPECT_EQ(saved[kept], stored[kept]) << kept;
    }
    EXPECT_EQ(apply_persona_edit(Json(), {"Bo", "B", "", "", ""})["address_as"], "B");
}

TEST(PersonaDefault, BoxAndSettingRules) {
    // The box starts ticked for the current default, and for the first persona of all.
    EXPECT_TRUE(default_box_starts_ticked("", "", true));
    EXPECT_TRUE(default_box_starts_ticked("p1", "p1", false));
    EXPECT_FALSE(default_box_starts_ticked("p2", "p1", false));
    EXPECT_FALSE(default_box_starts_ticked("", "", false));

    const struct {
        const char* saved;
        bool ticked;
        const char* before;
        std::optional<std::string> after;
    } cases[] = {
        {"p1", true, "", "p1"},
        {"p2", true, "p1", "p2"},
        {"p1", false, "p1", ""},  // unticking the default leaves none
        {"p2", false, "p1", std::nullopt},
        {"p2", false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_after_save(c.saved, c.ticked, c.before), c.after) << c.saved;
    }
    EXPECT_EQ(default_after_delete("p1", "p1"), std::optional<std::string>(""));
    EXPECT_EQ(default_after_delete("p2", "p1"), std::nullopt);
    EXPECT_EQ(default_after_delete("", ""), std::nullopt);

    EXPECT_EQ(default_persona_id({{"default_persona_id", "p1"}}), "p1");
    EXPECT_EQ(default_persona_id({{"default_persona_id", nullptr}}), "");
    EXPECT_EQ(default_persona_id({{"default_persona_id", 7}}), "");
}

}  // namespace
}  // namespace quellor::chat
