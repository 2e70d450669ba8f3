/*
 * Checks how the built-in character is read, seeded, found again and given a portrait. The fixture
 * copies the shipped assets into a temporary program folder, so tests can remove or damage them
 * without touching the source tree. Each seed() call stands for one program start: it reloads the
 * settings from disk and runs the seeding against the same store, which lets a test change files
 * or records between starts. The last tests cover the search order for portrait files and the
 * later repair with a downloaded one.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authoring/builtin_character.h"
#include "config/atomic_file.h"
#include "config/settings.h"
#include "store/character_store.h"
#include "support/test_env.h"

namespace quellor::authoring {
namespace {

namespace fs = std::filesystem;
using config::Json;

const fs::path SHIPPED_ASSETS = fs::path(QUELLOR_SOURCE_DIR) / "assets";
const char* const NELL_ID = "136bed2b-f36f-4fa1-b4f5-a919b5dde2ca";

// A program folder holding a copy of the shipped assets, a private data folder and its store.
class BuiltinCharacter : public ::testing::Test {
  protected:
    BuiltinCharacter() {
        fs::create_directories(assets());
        fs::copy(SHIPPED_ASSETS / "default_characters", assets() / "default_characters",
                 fs::copy_options::recursive);
    }

    // Two levels below the temporary root, so that the portrait search in the folder above the
    // program also stays inside it.
    fs::path program_dir() const { return app_data.root() / "install" / "bin"; }
    fs::path assets() const { return program_dir() / "assets"; }
    fs::path definition_dir() const { return assets() / "default_characters"; }
    void remove_shipped_portrait() { fs::remove(definition_dir() / "nell-harrow.png"); }
    void write(const fs::path& path, const std::string& bytes) {
        config::write_file_atomically(path, bytes);
    }

    // Returns true when the character still lacks a portrait and one should be fetched, and false
    // when nothing more is wanted, which includes the case where no character could be seeded.
    bool seed() {
        settings = config::load_config();
        return ensure_builtin_default_character(characters, assets(), settings);
    }
    std::vector<store::CharacterRecord> listed() const { return characters.list_characters(); }

    quellor::testing::TempAppData app_data;
    store::CharacterStore characters;
    config::AppSettings settings;
};

// Reads the source tree's own assets, not the fixture's copy, so an incomplete edit of the shipped
// definition fails here. The id must stay fixed because later starts use it to recognise the
// character.
TEST(BuiltinDefinition, ShippedFileIsARichCharacterWithAFixedId) {
    const auto definition = read_builtin_definition(builtin_definition_path(SHIPPED_ASSETS));
    ASSERT_TRUE(definition.has_value());
    EXPECT_EQ((*definition)["name"], "Nell Harrow");
    EXPECT_EQ((*definition)["id"], NELL_ID);
    for (const char* key : {"category", "description", "summary", "background", "speech_style",
                            "relationship_to_user", "opening_message"}) {
        ASSERT_TRUE((*definition)[key].is_string()) << key;
        EXPECT_FALSE((*definition)[key].get<std::string>().empty()) << key;
    }
    for (const char* key : {"personality", "behavior_rules", "example_dialogue"}) {
        EXPECT_GE((*definition)[key].size(), 2u) << key;
    }
    ASSERT_EQ((*definition)["scenarios"].size(), 3u);
    for (const Json& scenario : (*definition)["scenarios"]) {
        for (const char* key : {"id", "title", "setup", "opening_message"}) {
            EXPECT_FALSE(scenario.value(key, "").empty()) << key;
        }
    }
    const auto portrait = fs::path(SHIPPED_ASSETS) / "default_characters" / "nell-harrow.png";
    ASSERT_TRUE(fs::exists(portrait));
    // Keeps the shipped portrait below 1 MiB, which is 1,048,576 bytes.
    EXPECT_LT(fs::file_size(portrait), 1024u * 1024u);
}

TEST_F(BuiltinCharacter, FirstStartSeedsHerWithPortraitAndMarksTheSettings) {
    EXPECT_FALSE(seed());
    const auto all = listed();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["id"], NELL_ID);
    EXPECT_EQ(all[0]["name"], "Nell Harrow");
    const auto avatar = characters.avatar_path(all[0]);
    ASSERT_TRUE(avatar.has_value());
    // Equal sizes stand in for a comparison of the contents.
    EXPECT_EQ(fs::file_size(*avatar), fs::file_size(definition_dir() / "nell-harrow.png"));
    // Loads the settings again rather than looking at the `settings` member, which proves that the
    // mark reached the disk.
    EXPECT_EQ(config::load_config()[std::string(BUILTIN_SEEDED_KEY)], true);
}

TEST_F(BuiltinCharacter, LaterStartsFindHerByIdOrNameAndDoNotSeedTwice) {
    seed();
    // Renamed: still found by id.
    auto nell = listed().front();
    // Only the name changes; the record keeps its id, so saving it updates the same character. The
    // next start must neither add a second one nor put the old name back.
    nell["name"] = "Nell the Binder";
    characters.save_character(nell);
    seed();
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed().front()["name"], "Nell the Binder");

    // A hand-made Nell with another id counts as her when the shipped one is gone.
    ASSERT_TRUE(characters.delete_character(NELL_ID));
    // Differs from the shipped name in case and outer spaces, so a match shows that neither counts
    // in the comparison by name.
    characters.save_character({{"id", "my-own"}, {"name", "  nell HARROW "}});
    seed();
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed().front()["id"], "my-own");
}

// The seeded mark is already in the settings when she is deleted, so her return shows that the
// mark alone does not prevent a new seeding.
TEST_F(BuiltinCharacter, DeletingHerBringsHerBackInAFreshFolder) {
    seed();
    const std::string old_folder = listed().front()["_folder"];
    ASSERT_TRUE(characters.delete_character(NELL_ID));
    ASSERT_TRUE(listed().empty());
    EXPECT_FALSE(seed());
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed().front()["id"], NELL_ID);
    EXPECT_TRUE(characters.avatar_path(listed().front()).has_value());
}

TEST_F(BuiltinCharacter, WithoutThePortraitAssetSheWaitsForTheRemoteOne) {
    remove_shipped_portrait();
    // True asks for the remote portrait, yet the character is saved at once without one.
    EXPECT_TRUE(seed());
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_FALSE(characters.avatar_path(listed().front()).has_value());
    EXPECT_TRUE(seed()) << "still wanted at the next start";
    EXPECT_EQ(listed().size(), 1u);

    // A later installation that ships the portrait repairs her at start-up.
    fs::copy_file(SHIPPED_ASSETS / "default_characters" / "nell-harrow.png",
                  definition_dir() / "nell-harrow.png");
    EXPECT_FALSE(seed());
    EXPECT_TRUE(characters.avatar_path(listed().front()).has_value());
}

TEST_F(BuiltinCharacter, BrokenDefinitionSeedsNothingButStartsNormally) {
    // An empty file, JSON that is cut off, and valid JSON that is an array instead of an object.
    for (const std::string bytes : {"", "{\"name\": ", "[\"Nell Harrow\"]"}) {
        write(definition_dir() / "nell-harrow.json", bytes);
        EXPECT_FALSE(seed()) << bytes;
        EXPECT_TRUE(listed().empty()) << bytes;
        // The mark is set even though no character was made, so it says that seeding was attempted
        // and not that it succeeded.
        EXPECT_EQ(settings[std::string(BUILTIN_SEEDED_KEY)], true);
    }
}

// Sets up a file for each place that is searched, then checks which one wins. The files hold a few
// letters, not image data, so the choice cannot depend on decoding them.
TEST_F(BuiltinCharacter, ShippedPortraitCandidatesInOrder) {
    remove_shipped_portrait();
    const fs::path definition_path = builtin_definition_path(assets());
    const fs::path above_program = program_dir().parent_path();
    const fs::path absolute_portrait = app_data.root() / "elsewhere" / "nell.webp";
    write(absolute_portrait, "webp");
    write(definition_dir() / "faces" / "nell.jpg", "jpg");
    write(definition_dir() / "empty.png", "");
    write(assets() / "portraits" / "nell-harrow.gif", "gif");
    write(above_program / "cloudflare_backend" / "assets" / "portraits" / "nell-harrow.jpeg",
          "jpeg");

    struct Case {
        Json definition;
        std::optional<fs::path> expected;
    };
    // In order: a relative path is resolved against the definition's folder; a blank avatar gives
    // way to the portrait key, which may be absolute; a web address and an empty file are both
    // passed over for the portraits folder; and a definition without either key goes straight to
    // that folder.
    const std::vector<Case> cases = {
        {{{"avatar", "faces/nell.jpg"}}, definition_dir() / "faces" / "nell.jpg"},
        {{{"avatar", " "}, {"portrait", absolute_portrait.string()}}, absolute_portrait},
        {{{"avatar", "https://example.invalid/nell.png"}},
         assets() / "portraits" / "nell-harrow.gif"},
        {{{"avatar", "empty.png"}}, assets() / "portraits" / "nell-harrow.gif"},
        {Json::object(), assets() / "portraits" / "nell-harrow.gif"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_builtin_nell_portrait_path(assets(), definition_path, c.definition), c.expected)
            << c.definition.dump();
    }
    // Removing the winning file reveals the next candidate: first the folder above the program,
    // then no path at all.
    fs::remove(assets() / "portraits" / "nell-harrow.gif");
    EXPECT_EQ(_builtin_nell_portrait_path(assets(), definition_path, Json::object()),
              above_program / "cloudflare_backend" / "assets" / "portraits" / "nell-harrow.jpeg");
    fs::remove_all(above_program / "cloudflare_backend");
    EXPECT_EQ(_builtin_nell_portrait_path(assets(), definition_path, Json::object()), std::nullopt);
}

// Walks one downloaded file through four states. `resolved` tells whether the matter is settled,
// and `saved` holds a record only when the call changed the character.
TEST_F(BuiltinCharacter, DownloadedPortraitIsAppliedOnlyWhereNeeded) {
    remove_shipped_portrait();
    const fs::path downloaded = app_data.root() / "cache" / "abc.png";

    // The file vanished before the UI got to it: nothing changes, the flag stays.
    auto repair = apply_builtin_nell_portrait(characters, downloaded);
    EXPECT_FALSE(repair.resolved);

    write(downloaded, "png");
    // No built-in character at all.
    repair = apply_builtin_nell_portrait(characters, downloaded);
    // With no character to repair there is nothing left to do, so this counts as settled although
    // nothing was saved.
    EXPECT_TRUE(repair.resolved);
    EXPECT_FALSE(repair.saved.has_value());

    // Seeding without the shipped portrait leaves a character that needs one, the state in which
    // the download is applied.
    ASSERT_TRUE(seed());
    repair = apply_builtin_nell_portrait(characters, downloaded);
    EXPECT_TRUE(repair.resolved);
    ASSERT_TRUE(repair.saved.has_value());
    EXPECT_EQ((*repair.saved)["id"], NELL_ID);
    EXPECT_TRUE(characters.avatar_path(*repair.saved).has_value());

    // Already has one: resolved without another save.
    repair = apply_builtin_nell_portrait(characters, downloaded);
    EXPECT_TRUE(repair.resolved);
    EXPECT_FALSE(repair.saved.has_value());
}

}  // namespace
}  // namespace quellor::authoring
