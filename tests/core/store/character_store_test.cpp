#include "store/character_store.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "store/store_error.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using config::Json;
using testing::entries_of;
using testing::read_bytes;
using testing::write_bytes;

std::string folder_name(const CharacterRecord& record) {
    return fs::path(record["_folder"].get<std::string>()).filename().string();
}

class CharacterStoreTest : public ::testing::Test {
  protected:
    fs::path characters_dir() const { return app.app_dir() / "characters"; }
    fs::path image(const std::string& name, const std::string& bytes = "portrait-bytes") const {
        const fs::path path = app.root() / "images" / name;
        write_bytes(path, bytes);
        return path;
    }
    // A character.json written by hand, as another program or version would leave it.
    void put_file(const std::string& folder, const std::string& text) const {
        write_bytes(characters_dir() / folder / "character.json", text);
    }

    testing::TempAppData app;
    CharacterStore store;
};

TEST_F(CharacterStoreTest, ConstructionCreatesFolders) {
    EXPECT_TRUE(fs::is_directory(characters_dir()));
    EXPECT_TRUE(fs::is_directory(app.app_dir() / "publishing" / "queue"));
}

TEST_F(CharacterStoreTest, FolderNamesFollowTheSafeNameRule) {
    const struct {
        Json name;
        std::string folder;
    } cases[] = {
        {"Zoë  Ålund!", "Zoë--Ålund"},
        {"?!*", "character"},
        {"  Mara_of the-Deep  ", "Mara_of-the-Deep"},
        {"../../etc/passwd", "etcpasswd"},
        {"東京 タワー", "東京-タワー"},
        {std::string(60, 'x'), std::string(50, 'x')},
        {nullptr, "character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.dump());
        const auto saved = store.save_character({{"name", c.name}});
        const std::string id = saved["id"];
        EXPECT_EQ(folder_name(saved), c.folder + "-" + id.substr(0, 8));
        EXPECT_EQ(fs::path(saved["_folder"].get<std::string>()).parent_path(), characters_dir());
        EXPECT_EQ(CharacterStore::_safe_filename(c.name), c.folder);
    }
    EXPECT_EQ(CharacterStore::_safe_filename("", "persona"), "persona");
}

TEST_F(CharacterStoreTest, IdThatIsNotAFileNameStaysInsideTheStore) {
    const auto saved = store.save_character({{"id", "../../x/y"}, {"name", "Odd"}});
    EXPECT_EQ(saved["id"], "../../x/y");
    EXPECT_EQ(fs::path(saved["_folder"].get<std::string>()).parent_path(), characters_dir());
    EXPECT_EQ(store.get_character("../../x/y").value()["name"], "Odd");
}

TEST_F(CharacterStoreTest, SavedFileFormatAndDefaults) {
    const auto saved = store.save_character(
        {{"name", "Nell"}, {"summary", "Keeper — of tides"}, {"_folder", "/nowhere"}});
    const std::string text =
        read_bytes(fs::path(saved["_folder"].get<std::string>()) / "character.json");
    EXPECT_EQ(text.find("_folder"), std::string::npos);
    EXPECT_NE(text.find("\"summary\": \"Keeper — of tides\""), std::string::npos);
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(saved["version"], 2);
    EXPECT_EQ(saved["scenarios"], Json::array());
    EXPECT_EQ(saved["publishing"], CharacterStore::_publication_defaults());
    EXPECT_EQ(saved["discover_stats"], CharacterStore::_stats_defaults());
    EXPECT_EQ(saved["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(saved["created_at"], saved["updated_at"]);
    EXPECT_EQ(store.get_character(saved["id"]).value(), saved);
    EXPECT_FALSE(store.get_character("").has_value());
    EXPECT_FALSE(store.get_character("missing").has_value());
}

TEST_F(CharacterStoreTest, ExtraKeysAndKeyOrderSurvive) {
    put_file("hand-made", R"({
  "zeta": {"b": 1, "a": [3, 2]},
  "name": "Hand",
  "id": "11111111-aaaa",
  "publishing": {"server_submission_id": "s-9", "status": "submitted"},
  "alpha": null
})");
    const auto loaded = store.get_character("11111111-aaaa").value();
    EXPECT_EQ(loaded["publishing"]["status"], "submitted");
    EXPECT_EQ(loaded["publishing"]["server_submission_id"], "s-9");
    EXPECT_EQ(loaded["publishing"]["rights_confirmed"], false);
    std::vector<std::string> publishing_keys;
    for (const auto& [key, value] : loaded["publishing"].items()) {
        publishing_keys.push_back(key);
    }
    EXPECT_EQ(publishing_keys, (std::vector<std::string>{
                                   "status", "creator_handle", "rights_confirmed", "submitted_at",
                                   "reviewed_at", "review_notes", "server_submission_id"}));

    auto edited = loaded;
    edited["name"] = "Hand Renamed";
    const auto saved = store.save_character(edited);
    EXPECT_EQ(folder_name(saved), "hand-made") << "a folder keeps its first name";
    const Json on_disk = Json::parse(read_bytes(characters_dir() / "hand-made" / "character.json"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : on_disk.items()) {
        keys.push_back(key);
    }
    // Keys the reader filled in follow the stored ones; the save stamps come last.
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "name", "id", "publishing", "alpha",
                                              "version", "scenarios", "discover_stats",
                                              "created_at", "updated_at"}));
    EXPECT_EQ(on_disk["zeta"].dump(), R"({"b":1,"a":[3,2]})");
}

TEST_F(CharacterStoreTest, ListingSkipsBrokenFoldersAndSortsByLowerCaseName) {
    put_file("b", R"({"name": "bob", "id": "b"})");
    put_file("a", R"({"name": "Alice", "id": "a"})");
    put_file("c", R"({"name": "CAROL", "id": "c"})");
    put_file("n", R"({"id": "no-name"})");
    put_file("broken", R"({"name": "Broken", )");
    put_file("list", R"(["not", "an", "object"])");
    fs::create_directories(characters_dir() / "empty");
    write_bytes(characters_dir() / "stray.json", R"({"name": "Stray"})");
    std::vector<std::string> ids;
    for (const auto& record : store.list_characters()) {
        ids.push_back(record["id"]);
        EXPECT_TRUE(record.contains("_folder"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"no-name", "a", "b", "c"}));
}

TEST_F(CharacterStoreTest, RenameKeepsFolderAndPortrait) {
    const auto first = store.save_character({{"name", "Old Name"}}, image("face.png"));
    auto renamed = first;
    renamed["name"] = "New Name";
    renamed.erase("_folder");  // found again by id
    const auto saved = store.save_character(renamed);
    EXPECT_EQ(saved["_folder"], first["_folder"]);
    EXPECT_EQ(saved["avatar"], "avatar.png");
    EXPECT_EQ(read_bytes(store.avatar_path(saved).value()), "portrait-bytes");
    EXPECT_EQ(entries_of(characters_dir()).size(), 1u);
}

TEST_F(CharacterStoreTest, PortraitExtensionMapping) {
    const struct {
        const char* source;
        const char* stored;
    } cases[] = {{"Photo.JPG", "avatar.jpg"}, {"scan.bmp", "avatar.img"}, {"a.jpeg", "avatar.jpeg"},
                 {"b.WebP", "avatar.webp"},   {"c.gif", "avatar.gif"},    {"noext", "avatar.img"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const fs::path source = image(c.source, c.source);
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30);
        fs::last_write_time(source, when);
        const auto saved = store.save_character({{"name", "P"}}, source);
        EXPECT_EQ(saved["avatar"], c.stored);
        const fs::path copied = store.avatar_path(saved).value();
        EXPECT_EQ(read_bytes(copied), c.source);
        EXPECT_EQ(fs::last_write_time(copied), when);
    }
    // A source that is not an existing file leaves `avatar` as it was.
    const auto kept =
        store.save_character({{"name", "Q"}, {"avatar", "avatar.png"}}, app.root() / "missing.png");
    EXPECT_EQ(kept["avatar"], "avatar.png");
    EXPECT_FALSE(store.avatar_path(kept).has_value());
}

TEST_F(CharacterStoreTest, VersionRule) {
    const struct {
        Json stored;
        std::int64_t written;
    } cases[] = {{nullptr, 2}, {1, 2}, {0, 2}, {"", 2}, {7, 7}, {"7", 7}, {3.0, 3}, {false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        EXPECT_EQ(store.save_character({{"name", "V"}, {"version", c.stored}})["version"],
                  c.written);
    }
    EXPECT_EQ(store.save_character({{"name", "V"}})["version"], 2);
    const auto before = entries_of(characters_dir()).size();
    for (const Json& bad : {Json("seven"), Json(2.5), Json::array({1})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(store.save_character({{"name", "V"}, {"version", bad}}), StoreError);
    }
    EXPECT_EQ(entries_of(characters_dir()).size(), before);
    put_file("old", R"({"id": "old", "name": "Old"})");
    EXPECT_EQ(store.get_character("old").value()["version"], 2) << "a missing version loads as 2";
}

TEST_F(CharacterStoreTest, AvatarMustBeAPlainFileName) {
    const auto saved = store.save_character({{"name", "Safe"}}, image("p.png"));
    write_bytes(characters_dir() / "secret.png", "outside");
    write_bytes(fs::path(saved["_folder"].get<std::string>()) / "sub" / "x.png", "nested");
    EXPECT_TRUE(store.avatar_path(saved).has_value());
    for (const char* avatar : {"../secret.png", "sub/x.png", "..", ".", "/etc/hostname",
                               "..\\secret.png", "C:secret.png", ""}) {
        SCOPED_TRACE(avatar);
        auto record = saved;
        record["avatar"] = avatar;
        EXPECT_FALSE(store.avatar_path(record).has_value());
    }
    auto no_folder = saved;
    no_folder.erase("_folder");
    EXPECT_FALSE(store.avatar_path(no_folder).has_value());
    EXPECT_FALSE(store.avatar_path(nullptr).has_value());
}

TEST_F(CharacterStoreTest, DuplicateGivesAFreshCopy) {
    auto original = store.save_character({{"name", "Nell"},
                                          {"scenarios", {{{"id", "s1"}, {"setup", "Pier"}}}},
                                          {"discover_source", {{"catalog_id", "cat-1"}}}},
                                         image("n.webp", "webp-bytes"));
    original = store.set_publication_status(original["id"], "published").value();
    const auto copy = store.duplicate_character(original["id"]).value();
    EXPECT_EQ(copy["name"], "Nell Copy");
    EXPECT_NE(copy["id"], original["id"]);
    EXPECT_NE(copy["_folder"], original["_folder"]);
    EXPECT_EQ(read_bytes(store.avatar_path(copy).value()), "webp-bytes");
    EXPECT_EQ(copy["publishing"], CharacterStore::_publication_defaults());
    EXPECT_EQ(copy["discover_stats"], CharacterStore::_stats_defaults());
    EXPECT_EQ(copy["scenarios"], original["scenarios"]);
    EXPECT_EQ(copy["discover_source"], original["discover_source"]);
    EXPECT_EQ(store.duplicate_character(store.save_character(Json::object())["id"]).value()["name"],
              "Character Copy");
    EXPECT_FALSE(store.duplicate_character("missing").has_value());
}

TEST_F(CharacterStoreTest, ReviewCopySavedTwiceStaysOne) {
    const Json submitted = {{"name", "  Wren  "},
                            {"discover_source", {{"catalog_id", "x"}}},
                            {"publishing", {{"status", "published"}}}};
    const auto first = store.save_review_copy(submitted, " sub-1 ", " @maker ", image("w.png"));
    EXPECT_EQ(first["name"], "[REVIEW] Wren");
    EXPECT_FALSE(first.contains("discover_source"));
    EXPECT_EQ(first["publishing"]["status"], "private");
    EXPECT_EQ(first["review_source"]["submission_id"], "sub-1");
    EXPECT_EQ(first["review_source"]["creator_handle"], "@maker");
    EXPECT_EQ(first["review_source"]["source_name"], "Wren");
    EXPECT_EQ(first["review_source"]["local_review_only"], true);

    auto refreshed_input = submitted;
    refreshed_input["name"] = "[REVIEW] Wren";
    const auto second = store.save_review_copy(refreshed_input, "sub-1");
    EXPECT_EQ(second["name"], "[REVIEW] Wren");
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["_folder"], first["_folder"]);
    EXPECT_EQ(store.list_characters().size(), 1u);
    EXPECT_EQ(store.get_review_copy(" sub-1")->at("id"), first["id"]);
    EXPECT_FALSE(store.get_review_copy("sub-2").has_value());
    EXPECT_FALSE(store.get_review_copy("  ").has_value());

    try {
        store.save_review_copy(submitted, "   ");
        ADD_FAILURE() << "expected a refusal";
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), "Review submission identifier is required.");
    }
    EXPECT_EQ(store.save_review_copy(nullptr, "sub-3")["name"], "[REVIEW] Character");
}

TEST_F(CharacterStoreTest, PublicationChecklist) {
    const auto with_image = store.save_character({{"name", "I"}}, image("i.png"));
    const struct {
        const char* label;
        Json record;
        std::vector<bool> expected;  // name, description, category, scenario, image
    } cases[] = {
        {"empty", Json::object(), {false, false, false, false, false}},
        {"blank description hides summary",
         {{"name", "N"}, {"description", "   "}, {"summary", "Filled"}, {"category", "Other"}},
         {true, false, true, false, false}},
        {"summary stands in for a missing description",
         {{"name", " "}, {"summary", "S"}, {"category", " "}},
         {false, true, false, false, false}},
        {"scenario needs setup or opening",
         {{"scenarios", {"text", {{"title", "T"}}, {{"opening_message", "Hi"}}}}},
         {false, false, false, true, false}},
        {"scenario without content",
         {{"scenarios", {{{"title", "T"}, {"setup", ""}}}}},
         {false, false, false, false, false}},
        {"image", with_image, {true, false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Json checks = store.publication_checklist(c.record);
        std::vector<bool> got;
        std::size_t i = 0;
        for (const auto& [key, value] : checks.items()) {
            EXPECT_EQ(key, PUBLICATION_CHECKS[i++].first);
            got.push_back(value.get<bool>());
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(CharacterStoreTest, SetPublicationStatusStampsTimes) {
    const std::string id = store.save_character({{"name", "S"}})["id"];
    const auto submitted = store.set_publication_status(id, "submitted", "@me", true).value();
    EXPECT_EQ(submitted["publishing"]["status"], "submitted");
    EXPECT_EQ(submitted["publishing"]["creator_handle"], "@me");
    EXPECT_EQ(submitted["publishing"]["rights_confirmed"], true);
    EXPECT_TRUE(submitted["publishing"]["submitted_at"].is_string());
    EXPECT_TRUE(submitted["publishing"]["reviewed_at"].is_null());
    const auto rejected =
        store.set_publication_status(id, "rejected", std::nullopt, std::nullopt, "Too short")
            .value();
    EXPECT_EQ(rejected["publishing"]["creator_handle"], "@me");
    EXPECT_EQ(rejected["publishing"]["review_notes"], "Too short");
    EXPECT_TRUE(rejected["publishing"]["reviewed_at"].is_string());
    EXPECT_EQ(store.get_character(id).value()["publishing"], rejected["publishing"]);
    EXPECT_FALSE(store.set_publication_status("missing", "private").has_value());
}

TEST_F(CharacterStoreTest, DeleteRemovesTheFolder) {
    const auto saved = store.save_character({{"name", "Gone"}}, image("g.png"));
    EXPECT_TRUE(store.delete_character(saved["id"]));
    EXPECT_FALSE(fs::exists(saved["_folder"].get<std::string>()));
    EXPECT_FALSE(store.delete_character(saved["id"]));
    EXPECT_FALSE(store.delete_character(""));
}

TEST_F(CharacterStoreTest, StrayTempFileFromAnInterruptedSaveIsHarmless) {
    const auto saved = store.save_character({{"name", "Kept"}});
    const fs::path folder = saved["_folder"].get<std::string>();
    write_bytes(folder / ".character.json.0f8fad5b.tmp", R"({"name": "Half)");
    EXPECT_EQ(store.get_character(saved["id"]).value()["name"], "Kept");
    auto edited = saved;
    edited["name"] = "Kept Again";
    store.save_character(edited);
    EXPECT_EQ(store.get_character(saved["id"]).value()["name"], "Kept Again");
}

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Saves `record`, made large, in a child process whose file size limit makes every large write
// fail as a full disk would (a small portrait still fits). Returns the child's wait status: it
// exits with 0 when the save reported the failure.
int save_on_a_full_disk(const CharacterStore& store, CharacterRecord record,
                        const std::optional<fs::path>& portrait = std::nullopt) {
    return in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        record["background"] = std::string(64 * 1024, 'x');
        try {
            store.save_character(record, portrait);
        } catch (const config::FileError&) {
            return 0;
        }
        return 1;
    });
}

TEST_F(CharacterStoreTest, FullDiskDuringSaveKeepsThePreviousFile) {
    const auto saved = store.save_character({{"name", "Before"}});
    const fs::path file = fs::path(saved["_folder"].get<std::string>()) / "character.json";
    const std::string before = read_bytes(file);
    const int status = save_on_a_full_disk(store, saved);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report the failure";
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(entries_of(file.parent_path()), (std::vector<std::string>{"character.json"}));
}

TEST_F(CharacterStoreTest, FullDiskDuringAnEditKeepsTheOldPortraitWithTheOldRecord) {
    const auto saved = store.save_character({{"name", "Before"}}, image("old.png", "old-face"));
    const fs::path folder = saved["_folder"].get<std::string>();
    const std::string before = read_bytes(folder / "character.json");
    const int status = save_on_a_full_disk(store, saved, image("new.png", "new-face"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report the failure";
    EXPECT_EQ(read_bytes(folder / "character.json"), before);
    EXPECT_EQ(read_bytes(folder / "avatar.png"), "old-face");
    EXPECT_EQ(entries_of(folder), (std::vector<std::string>{"avatar.png", "character.json"}));
}

TEST_F(CharacterStoreTest, ProcessKilledDuringSavesLeavesAWholeFile) {
    auto record = store.save_character({{"name", "Loop"}});
    const fs::path file = fs::path(record["_folder"].get<std::string>()) / "character.json";
    const auto first_write = fs::last_write_time(file);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int i = 0;; ++i) {
            record["background"] = std::string(static_cast<std::size_t>(1000 + i % 5000), 'b');
            store.save_character(record);
        }
    }
    // Kill it at an arbitrary point once it is busy rewriting the file.
    EXPECT_TRUE(testing::wait_until([&] { return fs::last_write_time(file) != first_write; }));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto reloaded = store.get_character(record["id"]);
    ASSERT_TRUE(reloaded.has_value()) << read_bytes(file);
    EXPECT_EQ(reloaded.value()["name"], "Loop");
}

}  // namespace
}  // namespace quellor::store
