#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/character_cards.h"

namespace quellor::chat {
namespace {

TEST(CardColumns, StepAtFifteenHundredAndElevenTwenty) {
    const struct {
        int width;
        int columns;
    } cases[] = {{1600, 4}, {1500, 4}, {1499, 3}, {1120, 3}, {1119, 2}, {400, 2}, {0, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(card_column_count(c.width), c.columns) << c.width;
    }
}

TEST(CardCleanText, CollapsesBlanksAndCutsWithEllipsis) {
    const std::string summary(200, 'a');
    EXPECT_EQ(card_clean_text(Json(summary), 118), std::string(117, 'a') + "\u2026");
    const struct {
        Json value;
        std::size_t limit;
        std::string text;
    } cases[] = {
        {Json("  one\n\n two\tthree  "), 180, "one two three"},
        {Json(), 180, ""},
        {Json(42), 180, "42"},
        {Json("abcde"), 5, "abcde"},
        {Json("abcdef"), 5, "abcd\u2026"},
        // Blanks before the cut are trimmed.
        {Json("abc   defgh"), 5, "abc\u2026"},
        // Characters, not bytes.
        {Json("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), 5, "\u00e9\u00e9\u00e9\u00e9\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card_clean_text(c.value, c.limit), c.text) << c.value.dump();
    }
}

TEST(CardHook, FirstNonEmptyCandidateInOrder) {
    const struct {
        const char* name;
        Json source;
        std::string fallback;
        std::string hook;
    } cases[] = {
        {"hook keys first", Json{{"summary", "S"}, {"hook", "H"}, {"card_hook", " "}}, "", "H"},
        {"scenario setup before opening",
         Json{{"scenarios", Json::array({"not an object", Json{{"title", "T"}, {"setup", ""}}})},
              {"summary", "S"}},
         "", "T"},
        {"opening message before summary",
         Json{{"scenarios", Json::array()}, {"opening_message", "O"}, {"summary", "S"}}, "", "O"},
        {"description last of the record", Json{{"description", "D"}}, "F", "D"},
        {"fallback", Json{{"summary", "  \n "}}, "F", "F"},
        {"nothing at all", Json::object(), "", std::string(CARD_HOOK_FALLBACK)},
        {"not an object", Json::array({"x"}), "", std::string(CARD_HOOK_FALLBACK)},
        {"card placeholders filled in",
         Json{
             {"name", "Wren"},
             {"scenarios", Json::array({Json{{"opening_message", "*<BOT> waves at {{user}}.*"}}})}},
         "", "*Wren waves at You.*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card_hook(c.source, c.fallback), c.hook) << c.name;
    }
    EXPECT_EQ(card_hook(Json{{"summary", std::string(200, 'x')}}),
              std::string(117, 'x') + "\u2026");
}

TEST(CardTags, CategoryFirstDistinctWithoutRegardToCase) {
    const struct {
        const char* name;
        Json source;
        std::optional<std::string> category;
        std::vector<std::string> tags;
    } cases[] = {
        {"text split at ; and ,", Json{{"tags", "a; B, b"}}, "Companion", {"Companion", "a", "B"}},
        {"list trimmed",
         Json{{"tags", Json::array({" x ", "", "y", "z", "w"})}},
         std::nullopt,
         {"x", "y", "z"}},
        {"genres when tags empty",
         Json{{"tags", ""}, {"genres", "g1,g2"}},
         "Other",
         {"Other", "g1", "g2"}},
        {"category repeated in tags",
         Json{{"tags", "fantasy, Quest"}},
         "Fantasy",
         {"Fantasy", "Quest"}},
        {"other values give nothing", Json{{"tags", 5}}, " Cat ", {"Cat"}},
        {"source not an object", Json("a,b"), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card_tags(c.source, c.category), c.tags) << c.name;
    }
}

TEST(PublicationStatusText, PrivateWhenMissingWordsCapitalised) {
    const struct {
        Json character;
        std::string text;
    } cases[] = {
        {Json::object(), "Private"},
        {Json{{"publishing", Json{{"status", "submitted"}}}}, "Submitted"},
        {Json{{"publishing", Json{{"status", "needs_changes"}}}}, "Needs Changes"},
        {Json{{"publishing", Json{{"status", ""}}}}, "Private"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(publication_status_text(c.character), c.text) << c.character.dump();
    }
}

TEST(CardSignals, RatingAndInstallsWithThousands) {
    const struct {
        Json stats;
        std::string text;
    } cases[] = {
        {Json{{"rating_average", 4.46}, {"rating_count", 2500}, {"installs", 0}},
         "\u2605 4.5 (2,500)"},
        {Json{{"rating_average", 5}, {"rating_count", 1}, {"installs", 1234567}},
         "\u2605 5.0 (1)  \u00b7  1,234,567 installs"},
        {Json{{"rating_average", 4.0}, {"rating_count", "12"}, {"installs", 999}}, "999 installs"},
        {Json::object(), ""},
        {Json(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card_signals(c.stats), c.text) << c.stats.dump();
    }
}

}  // namespace
}  // namespace quellor::chat
