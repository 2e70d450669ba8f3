#include <windows.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/environment.h"
#include "config/legacy_migration.h"
#include "config/path_text.h"
#include "config/settings.h"
#include "config/uuid.h"
#include "store/session_token_vault.h"
#include "support/test_env.h"
#include "windows_test_util.h"

namespace quellor::config {
namespace {

namespace fs = std::filesystem;
using testing::TempAppData;
using testing::wide_file_exists;

// Names no single ANSI code page holds together, so a narrow path anywhere loses them.
const fs::path kProfileNames[] = {fs::path(L"Zo\u00eb"), fs::path(L"\u5c71\u7530\u592a\u90ce"),
                                  fs::path(L"Zo\u00eb \u5c71\u7530 \u0416\u0435\u043d\u044f")};

std::set<std::wstring> names_in(const fs::path& folder) {
    std::set<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().wstring());
    }
    return names;
}

TEST(ProfilePathsWindows, DataFolderUnderANonAsciiProfileIsCreatedWrittenAndRead) {
    for (const fs::path& name : kProfileNames) {
        SCOPED_TRACE(path_text(name));
        TempAppData env(name);
        const DataLocations where = data_locations();
        EXPECT_EQ(where.APP_DIR, env.app_dir());
        EXPECT_EQ(home_dir(), env.home());
        EXPECT_EQ(path_from_text(path_text(where.APP_DIR)), where.APP_DIR);

        AppSettings settings = load_config();
        settings["user_name"] = "Zoë";
        save_config(settings);
        EXPECT_TRUE(wide_file_exists(env.app_dir() / L"config.json"));
        EXPECT_EQ(load_config()["user_name"], "Zoë");

        store::save_session_token(std::string("tok"));
        EXPECT_TRUE(wide_file_exists(env.app_dir() / L"account_session.dat"));
        EXPECT_EQ(store::load_session_token(), "tok");

        const fs::path record =
            where.CHARACTERS_DIR / (name.wstring() + L" 1a2b3c4d") / L"character.json";
        write_file_atomically(record, "{\"name\": \"Zoë\"}");
        EXPECT_TRUE(wide_file_exists(record));
        EXPECT_EQ(read_file(record), "{\"name\": \"Zoë\"}");
        EXPECT_EQ(names_in(where.CHARACTERS_DIR),
                  std::set<std::wstring>{name.wstring() + L" 1a2b3c4d"});
    }
}

TEST(ProfilePathsWindows, LegacyDataUnderANonAsciiProfileIsCopied) {
    TempAppData env(kProfileNames[2]);
    const fs::path legacy = env.appdata() / L"Tidewell";
    write_file_atomically(legacy / L"personas" / L"\u5c71\u7530" / L"persona.json", "{}");
    write_file_atomically(legacy / L"tidewell.db", "db");
    _migrate_legacy_tidewell_data();
    EXPECT_TRUE(wide_file_exists(env.app_dir() / L"personas" / L"\u5c71\u7530" / L"persona.json"));
    EXPECT_EQ(read_file(env.app_dir() / L"quellor.db"), "db");
}

TEST(AtomicFileWindows, ReplacesAnExistingFileWhole) {
    TempAppData env(kProfileNames[0]);
    const fs::path target = env.app_dir() / L"config.json";
    write_file_atomically(target, "old content that is longer");
    write_file_atomically(target, "new");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names_in(env.app_dir()), std::set<std::wstring>{L"config.json"});

    // A finished temporary file becomes the target the same way.
    const fs::path temp = temp_path_for(target);
    EXPECT_TRUE(is_temp_file_name(temp));
    std::ofstream(temp, std::ios::binary) << "committed";
    commit_temp_file(temp, target);
    EXPECT_EQ(read_file(target), "committed");
    EXPECT_EQ(names_in(env.app_dir()), std::set<std::wstring>{L"config.json"});
}

TEST(AtomicFileWindows, AFailedReplaceKeepsTheOldFileAndNoTemporaryFile) {
    TempAppData env;
    const fs::path folder = env.app_dir();
    const fs::path target = folder / L"character.json";
    write_file_atomically(target, "good");

    // Open without delete sharing: Windows refuses to replace the file while this handle lives.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_THROW(write_file_atomically(target, "new"), FileError);
    CloseHandle(held);
    EXPECT_EQ(read_file(target), "good");
    EXPECT_EQ(names_in(folder), std::set<std::wstring>{L"character.json"});

    // A folder where the file should be.
    fs::create_directories(folder / L"taken");
    EXPECT_THROW(write_file_atomically(folder / L"taken", "new"), FileError);
    EXPECT_EQ(names_in(folder), (std::set<std::wstring>{L"character.json", L"taken"}));
}

TEST(UuidWindows, SystemRandomGivesVersion4Identifiers) {
    const std::string a = uuid4();
    const std::string b = uuid4();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quellor::config
