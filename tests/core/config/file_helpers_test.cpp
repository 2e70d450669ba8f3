#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/constants.h"
#include "config/json_format.h"
#include "config/legacy_migration.h"
#include "config/path_text.h"
#include "config/uuid.h"
#include "support/test_env.h"

namespace quellor::config {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(JsonForms, ThreeWriters) {
    const Json value = Json::parse(R"({"name":"Zoë","list":[1,{"a":null}],"empty":{}})");
    EXPECT_EQ(dump_snapshot_json(value),
              R"({"name": "Zoë", "list": [1, {"a": null}], "empty": {}})");
    EXPECT_EQ(dump_record_json(value),
              "{\n  \"name\": \"Zoë\",\n  \"list\": [\n    1,\n    {\n      \"a\": null\n    }\n"
              "  ],\n  \"empty\": {}\n}");
    EXPECT_EQ(dump_settings_json(Json{{"n", "Zoë"}}), "{\n  \"n\": \"Zo\\u00eb\"\n}");
    // Invalid UTF-8 never makes a write fail.
    EXPECT_NO_THROW(dump_record_json(Json{{"bad", std::string("\xff\xfe")}}));
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefused) {
    auto nested = [](std::size_t depth, const std::string& inner) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += i % 2 == 0 ? "[" : "{\"k\": ";
        }
        text += inner;
        for (std::size_t i = depth; i > 0; --i) {
            text += (i - 1) % 2 == 0 ? "]" : "}";
        }
        return text;
    };
    const struct {
        std::string text;
        bool parsed;
    } cases[] = {
        {nested(MAX_JSON_DEPTH, "1"), true},
        {nested(MAX_JSON_DEPTH + 1, "1"), false},
        {nested(200000, ""), false},
        // Brackets and escaped quotes inside strings are text, not nesting.
        {nested(MAX_JSON_DEPTH, "\"[[{{\\\"[[\""), true},
        {"[\"" + std::string(100000, '[') + "\"]", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!parse_json_or_discarded(c.text).is_discarded(), c.parsed)
            << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
    }
}

TEST(Timestamps, IsoUtcWithMicrosecondsLeftOutWhenZero) {
    using namespace std::chrono;
    const auto base = sys_days{year{2025} / 3 / 1} + hours(18) + minutes(4) + seconds(5);
    EXPECT_EQ(iso_timestamp(base + microseconds(123456)), "2025-03-01T18:04:05.123456+00:00");
    EXPECT_EQ(iso_timestamp(base), "2025-03-01T18:04:05+00:00");
    EXPECT_EQ(iso_timestamp(base + microseconds(7)), "2025-03-01T18:04:05.000007+00:00");
    set_clock_for_testing([base] { return base; });
    EXPECT_EQ(utc_now_text(), "2025-03-01T18:04:05+00:00");
    set_clock_for_testing({});
}

TEST(LowerExtension, TellsFileKindsApartWhateverTheCase) {
    const struct {
        const char* path;
        const char* extension;
    } cases[] = {
        {"cards/Mara.PNG", ".png"},
        {"chats/Zo\xC3\xAB \xC3\x85lund.JSONL", ".jsonl"},
        {"archive.tar.Gz", ".gz"},
        {"no_extension", ""},
        {".hidden", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lower_extension(path_from_text(c.path)), c.extension) << c.path;
    }
}

TEST(Uuid, Version4AndUnique) {
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = uuid4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFiles) {
    testing::TempAppData data;
    const fs::path target = data.app_dir() / "deep" / "file.json";
    write_file_atomically(target, "first");
    write_file_atomically(target, "second");
    EXPECT_EQ(*read_file(target), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
              1);
    EXPECT_FALSE(read_file(data.app_dir() / "missing").has_value());
    EXPECT_FALSE(read_file(target, 3).has_value());  // over the size limit
}

TEST(LegacyMigration, CopiesWhatIsMissingAndNeverOverwrites) {
    testing::TempAppData data;
    const fs::path legacy = data_locations().LEGACY_TIDEWELL_APP_DIR;
    const fs::path app = data_locations().APP_DIR;
    write_text(legacy / "config.json", "legacy-config");
    write_text(legacy / "characters" / "Nell-1234" / "character.json", "nell");
    write_text(legacy / "tidewell.db", "db");
    fs::create_directories(legacy / "personas");
    const auto old_time = fs::last_write_time(legacy / "config.json") - std::chrono::hours(48);
    fs::last_write_time(legacy / "config.json", old_time);

    _migrate_legacy_tidewell_data();
    EXPECT_EQ(*read_file(app / "config.json"), "legacy-config");
    EXPECT_EQ(fs::last_write_time(app / "config.json"), old_time);
    EXPECT_EQ(*read_file(app / "characters" / "Nell-1234" / "character.json"), "nell");
    EXPECT_TRUE(fs::is_directory(app / "personas"));
    EXPECT_EQ(*read_file(app / "quellor.db"), "db");
    EXPECT_TRUE(fs::exists(app / "tidewell.db"));

    // The user changes and deletes things; a second start keeps the change and restores the rest.
    write_text(app / "config.json", "changed");
    fs::remove_all(app / "characters");
    write_text(app / "quellor.db", "live-db");
    fs::remove(app / "tidewell.db");
    _migrate_legacy_tidewell_data();
    EXPECT_EQ(*read_file(app / "config.json"), "changed");
    EXPECT_TRUE(fs::exists(app / "characters" / "Nell-1234" / "character.json"));
    EXPECT_EQ(*read_file(app / "quellor.db"), "live-db");
    EXPECT_EQ(*read_file(legacy / "config.json"), "legacy-config");
}

TEST(LegacyMigration, NoLegacyFolderDoesNothing) {
    testing::TempAppData data;
    _migrate_legacy_tidewell_data();
    EXPECT_FALSE(fs::exists(data_locations().APP_DIR));
}

}  // namespace
}  // namespace quellor::config
