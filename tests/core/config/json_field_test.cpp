#include <string>

#include <gtest/gtest.h>

#include "config/json_field.h"

namespace quellor::config {
namespace {

// A stored field that is missing, null or of another type gives the fallback; none throws.
TEST(JsonField, AbsentNullOrWrongTypeGivesTheFallback) {
    const struct {
        const char* name;
        Json record;
    } cases[] = {
        {"missing", Json::object()},
        {"null", {{"f", nullptr}}},
        {"array", {{"f", Json::array({1})}}},
        {"not an object", Json::array({{{"f", "x"}}})},
        {"null record", Json()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(field_or(c.record, "f", "none"), "none") << c.name;
        EXPECT_TRUE(field_or(c.record, "f", true)) << c.name;
        EXPECT_EQ(field_or(c.record, "f", 7), 7) << c.name;
        EXPECT_EQ(field_or(c.record, "f", Json::object()), Json::object()) << c.name;
    }
    // Each type read as another.
    const Json mixed = {{"text", "yes"}, {"flag", true}, {"number", 3}, {"object", {{"a", 1}}}};
    EXPECT_EQ(field_or(mixed, "flag", "none"), "none");
    EXPECT_EQ(field_or(mixed, "number", "none"), "none");
    EXPECT_FALSE(field_or(mixed, "text", false));
    EXPECT_FALSE(field_or(mixed, "number", false));
    EXPECT_EQ(field_or(mixed, "text", 0), 0);
    EXPECT_EQ(field_or(mixed, "flag", 0), 0);
    EXPECT_EQ(field_or(mixed, "text", Json::object()), Json::object());
    EXPECT_EQ(field_or(mixed, "object", Json::array()), Json::array());
}

TEST(JsonField, AValueOfTheRightTypeIsRead) {
    const Json record = {{"text", ""}, {"flag", false}, {"number", 3}, {"object", {{"a", 1}}}};
    EXPECT_EQ(field_or(record, "text", "none"), "");
    EXPECT_FALSE(field_or(record, "flag", true));
    EXPECT_EQ(field_or(record, "number", 0), 3);
    EXPECT_DOUBLE_EQ(field_or(record, "number", 0.5), 3.0);
    EXPECT_EQ(field_or(record, "object", Json::object()), Json({{"a", 1}}));
    EXPECT_EQ(field_or(Json({{"list", {1, 2}}}), "list", Json::array()), Json({1, 2}));
}

}  // namespace
}  // namespace quellor::config
