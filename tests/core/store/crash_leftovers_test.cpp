#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "store/character_store.h"
#include "store/persona_store.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using config::Json;
using testing::entries_of;
using testing::read_bytes;
using testing::write_bytes;

constexpr const char* kTempJson = ".character.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
constexpr const char* kTempPortrait = ".avatar.png.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp";

// Sets the modification time of a folder and everything in it, deepest first.
void age(const fs::path& path, fs::file_time_type when) {
    if (fs::is_directory(path) && !fs::is_symlink(path)) {
        for (const auto& entry : fs::directory_iterator(path)) {
            age(entry.path(), when);
        }
    }
    if (!fs::is_symlink(path)) {
        fs::last_write_time(path, when);
    }
}

struct FolderCase {
    const char* name;
    std::vector<std::string> files;  // created inside the folder
    std::vector<std::string> kept;   // what remains afterwards; empty: the folder is gone
    bool old = true;                 // written by an earlier run, not a moment ago
};

// One store kind: where its folders live and how the store is asked to clean up.
struct StoreKind {
    const char* record_file;
    fs::path dir;
    std::function<std::size_t()> remove_crash_leftovers;
    std::function<std::size_t()> count_records;
};

class CrashLeftovers : public ::testing::Test {
  protected:
    // Builds each case's folder, cleans up and checks what is left.
    void check(const StoreKind& kind, const std::vector<FolderCase>& cases) {
        const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& c : cases) {
            const fs::path folder = kind.dir / c.name;
            fs::create_directories(folder);
            for (std::string file : c.files) {
                if (file == "RECORD") {
                    file = kind.record_file;
                }
                if (file.back() == '/') {
                    fs::create_directories(folder / file);
                } else {
                    write_bytes(folder / file, file == kind.record_file ? "{}" : "bytes");
                }
            }
            if (c.old) {
                age(folder, long_ago);
            }
        }
        const std::size_t records_before = kind.count_records();
        kind.remove_crash_leftovers();
        for (const auto& c : cases) {
            std::vector<std::string> expected;
            for (std::string file : c.kept) {
                expected.push_back(file == "RECORD" ? kind.record_file : file);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(entries_of(kind.dir / c.name), expected)
                << kind.record_file << ": " << c.name;
            EXPECT_EQ(fs::exists(kind.dir / c.name), !c.kept.empty()) << c.name;
        }
        EXPECT_EQ(kind.count_records(), records_before);
    }

    testing::TempAppData app;
    CharacterStore characters;
    PersonaStore personas;
};

// What a killed save leaves is removed; a folder holding a record, or anything the app did not
// write itself, stays as it is.
const std::vector<FolderCase> kCases = {
    {"record with temporary files",
     {"RECORD", "avatar.png", kTempJson, kTempPortrait},
     {"RECORD", "avatar.png"}},
    {"first save killed after the portrait", {"avatar.png"}, {}},
    {"first save killed while writing", {"avatar.jpg", kTempJson}, {}},
    {"first save killed at once", {}, {}},
    {"portrait of every mapped type",
     {"avatar.webp", "avatar.gif", "avatar.jpeg", "avatar.img"},
     {}},
    {"a file of the user's", {"avatar.png", "notes.txt"}, {"avatar.png", "notes.txt"}},
    {"a name no save writes", {"Avatar.PNG"}, {"Avatar.PNG"}},
    {"a folder inside", {"avatar.png", "more/"}, {"avatar.png", "more"}},
    {"temporary names of someone else",
     {".notes.tmp", ".x.not-a-uuid.tmp"},
     {".notes.tmp", ".x.not-a-uuid.tmp"}},
    {"a save of another running copy", {"avatar.png", kTempJson}, {"avatar.png", kTempJson}, false},
};

TEST_F(CrashLeftovers, CharacterFolders) {
    const auto real = characters.save_character({{"name", "Real"}}, std::nullopt);
    check({"character.json", characters.characters_dir(),
           [&] { return characters.remove_crash_leftovers(); },
           [&] { return characters.list_characters().size(); }},
          kCases);
    EXPECT_TRUE(characters.get_character(real["id"]).has_value());
}

TEST_F(CrashLeftovers, PersonaFolders) {
    personas.save_persona({{"name", "Me"}}, std::nullopt);
    check({"persona.json", app.app_dir() / "personas",
           [&] { return personas.remove_crash_leftovers(); },
           [&] { return personas.list_personas().size(); }},
          kCases);
}

TEST_F(CrashLeftovers, ALinkIsNeverFollowed) {
    const fs::path outside = app.root() / "outside";
    write_bytes(outside / "avatar.png", "precious");
    write_bytes(outside / kTempJson, "precious");
    fs::create_directory_symlink(outside, characters.characters_dir() / "link");
    age(outside, fs::file_time_type::clock::now() - std::chrono::hours(1));
    characters.remove_crash_leftovers();
    EXPECT_EQ(entries_of(outside), (std::vector<std::string>{kTempJson, "avatar.png"}));
    EXPECT_TRUE(fs::is_symlink(characters.characters_dir() / "link"));
}

TEST(TempFileNames, TheCleanupKnowsExactlyWhatAtomicWritesLeave) {
    for (const char* target : {"character.json", "avatar.png", "config.json", "Zoë 張偉.json"}) {
        const fs::path temp = config::temp_path_for(fs::path("/data") / target);
        EXPECT_EQ(temp.parent_path(), fs::path("/data"));
        EXPECT_TRUE(config::is_temp_file_name(temp)) << temp;
    }
    for (const char* name : {"character.json", ".character.json.tmp", ".tmp",
                             "..0f8fad5b-d9cb-469f-a165-70867728950e.tmp",
                             ".a.0f8fad5b-d9cb-469f-a165-70867728950e.tmp.bak",
                             ".a.0f8fad5b-d9cb-469f-a165-70867728950.tmp",
                             ".a.0f8fad5b_d9cb-469f-a165-70867728950e.tmp",
                             "a.0f8fad5b-d9cb-469f-a165-70867728950e.tmp"}) {
        EXPECT_FALSE(config::is_temp_file_name(name)) << name;
    }
}

}  // namespace
}  // namespace quellor::store
