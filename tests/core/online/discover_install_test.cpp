/*
 * Tests how a Discover catalog entry becomes a character of the user's own and how that copy is
 * found again. remote_entry builds one valid published entry; the tests hand it, or a copy with
 * some fields changed, to installed_character with a fixed time, or to own_copy_index with a list
 * of characters. They set up no server or files and share no state that changes, so their order
 * does not matter.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "online/discover_install.h"

namespace quellor::online {
namespace {

// 1738314300 is 09:05:00 UTC on 31 January 2025, the installed_at text expected below, so the two
// must change together.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1738314300));

// Holds values the copy must not take over: version 0 becomes 1, "published" becomes "private" and
// 40 installs become 0.
config::Json remote_entry() {
    return {{"catalog_id", "wren-alder"},
            {"remote", true},
            {"local_preview", false},
            {"creator_handle", "maker"},
            {"version", 0},
            {"character",
             {{"id", "orig"},
              {"name", "Wren"},
              {"publishing", {{"status", "published"}}},
              {"discover_stats", {{"installs", 40}}},
              {"custom", 7}}}};
}

TEST(DiscoverInstall, RemoteEntryBecomesAPrivateLinkedCopy) {
    const auto copy = installed_character(remote_entry(), kNow);
    ASSERT_TRUE(copy);
    EXPECT_NE((*copy)["id"], "orig");
    EXPECT_EQ((*copy)["custom"], 7);
    EXPECT_EQ((*copy)["publishing"]["status"], "private");
    EXPECT_EQ((*copy)["publishing"]["creator_handle"], "maker");
    EXPECT_EQ((*copy)["publishing"]["rights_confirmed"], false);
    EXPECT_EQ((*copy)["discover_stats"]["installs"], 0);
    EXPECT_EQ((*copy)["discover_source"]["catalog_id"], "wren-alder");
    EXPECT_EQ((*copy)["discover_source"]["version"], 1);
    EXPECT_EQ((*copy)["discover_source"]["installed_at"], "2025-01-31T09:05:00Z");
}

TEST(DiscoverInstall, LocalPreviewHasNoSourceAndEmptyDefinitionGivesNone) {
    config::Json preview = remote_entry();
    preview["remote"] = false;
    preview["local_preview"] = true;
    const auto copy = installed_character(preview, kNow);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->contains("discover_source"));
    config::Json empty = remote_entry();
    empty["character"] = config::Json::object();
    EXPECT_FALSE(installed_character(empty, kNow));
    // A missing character must give the same result as an empty one.
    empty.erase("character");
    EXPECT_FALSE(installed_character(empty, kNow));
}

// What the catalog list carries for a character makes no character.
TEST(DiscoverInstall, IdsAloneAreNoDefinition) {
    const config::Json stubs[] = {
        {{"id", "orig"}},
        {{"id", "orig"}, {"publishing", {{"client_submission_id", "client-1"}}}},
        {{"id", "orig"}, {"discover_stats", {{"installs", 3}}}, {"_folder", "x"}}};
    for (const auto& stub : stubs) {
        config::Json entry = remote_entry();
        entry["character"] = stub;
        EXPECT_FALSE(installed_character(entry, kNow)) << stub.dump();
    }
    config::Json unnamed = remote_entry();
    // One field such as personality is enough for a definition; the missing name is then filled
    // in.
    unnamed["character"] = {{"id", "orig"}, {"personality", "Calm."}};
    EXPECT_EQ(installed_character(unnamed, kNow).value()["name"], "Character");
}

TEST(DiscoverInstall, OwnCopyIsTheFirstLinkedCharacterOrThePreviewedOne) {
    // b and c link to the same entry, so index 1 shows that the first match wins. The preview
    // carries character_id instead and finds a at index 0.
    const std::vector<config::Json> characters = {
        {{"id", "a"}},
        {{"id", "b"}, {"discover_source", {{"catalog_id", "wren-alder"}}}},
        {{"id", "c"}, {"discover_source", {{"catalog_id", "wren-alder"}}}}};
    EXPECT_EQ(own_copy_index(remote_entry(), characters), 1u);
    EXPECT_EQ(
        own_copy_index({{"catalog_id", "local-a"}, {"local_preview", true}, {"character_id", "a"}},
                       characters),
        0u);
    EXPECT_FALSE(own_copy_index({{"catalog_id", "other"}}, characters));
}

}  // namespace
}  // namespace quellor::online
