#include <windows.h>
#include <dpapi.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "platform/secret_store.h"
#include "store/session_token_vault.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempAppData;

// The entropy every token file was written with; changing it would sign out every user.
constexpr std::string_view kEntropy = "Quellor-session-entropy-v1";
constexpr std::string_view kPrefix = "DPAPI1:";

struct Unprotected {
    std::string data;
    std::wstring description;
};

// Reads a blob back with the system call itself, to see what the vault stored inside it.
std::optional<Unprotected> unprotect_directly(std::string_view blob, std::string_view entropy) {
    DATA_BLOB input{static_cast<DWORD>(blob.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB output{};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&input, &description, &extra, nullptr, nullptr, 0, &output)) {
        return std::nullopt;
    }
    Unprotected result{std::string(reinterpret_cast<char*>(output.pbData), output.cbData),
                       description != nullptr ? description : L""};
    LocalFree(output.pbData);
    LocalFree(description);
    return result;
}

std::string token_file() {
    return config::read_file(config::data_locations().SESSION_TOKEN_PATH).value_or("");
}

TEST(SessionTokenVaultWindows, SavesAProtectedFileWithTheDescriptionAndEntropy) {
    TempAppData env;
    save_session_token(std::string("  tok-Zoë-42 \t"));

    const std::string file = token_file();
    ASSERT_TRUE(file.starts_with(kPrefix));
    EXPECT_EQ(file.find("tok-Zo"), std::string::npos) << "the token must not be stored in clear";
    const auto stored = unprotect_directly(std::string_view(file).substr(kPrefix.size()), kEntropy);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, "tok-Zoë-42");
    EXPECT_EQ(stored->description, L"Quellor account session");
    EXPECT_FALSE(unprotect_directly(std::string_view(file).substr(kPrefix.size()),
                                    "another-entropy-of-26-byte"));

    EXPECT_EQ(load_session_token(), "tok-Zoë-42");
}

TEST(SessionTokenVaultWindows, FilesThatHoldNoReadableTokenLoadAsNone) {
    TempAppData env;
    const fs::path file = config::data_locations().SESSION_TOKEN_PATH;
    const std::string good = platform::protect_for_current_user("tok", "x", kEntropy);
    // A blob cut short: part of the encrypted token and its signature are gone.
    const std::string damaged = good.substr(0, good.size() - 24);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {std::string(kPrefix) + good, "tok"},
        {std::string(kPrefix) + damaged, std::nullopt},
        {std::string(kPrefix) +
             platform::protect_for_current_user("tok", "x", "another-entropy-of-26-byte"),
         std::nullopt},
        {std::string(kPrefix), std::nullopt},
        {"DEV1:dG9rLWxlZ2FjeQ==", "tok-legacy"},  // older plain files still load
        {"DEV1:***", std::nullopt},
        {"tok", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        config::write_file_atomically(file, content);
        EXPECT_EQ(load_session_token(), expected) << content.size() << " bytes";
    }
}

TEST(SessionTokenVaultWindows, BlankTokenAndClearRemoveTheFile) {
    TempAppData env;
    save_session_token(std::string("tok"));
    ASSERT_TRUE(fs::exists(config::data_locations().SESSION_TOKEN_PATH));
    save_session_token(std::string(" \u3000 "));
    EXPECT_FALSE(fs::exists(config::data_locations().SESSION_TOKEN_PATH));
    EXPECT_EQ(load_session_token(), std::nullopt);

    save_session_token(std::string("tok"));
    clear_session_token();
    clear_session_token();  // nothing left to remove: still quiet
    EXPECT_FALSE(fs::exists(config::data_locations().SESSION_TOKEN_PATH));
}

// The data-protection key must outlive the process: `make test-windows` runs this program twice
// in one Wine prefix with QUELLOR_HANDOFF_DIR set, first to save, then (after the Wine server
// has stopped) to load.
constexpr const char* kHandoffToken = "handoff-token-Zoë-✓";

std::optional<std::string> handoff_dir() {
    if (const char* dir = std::getenv("QUELLOR_HANDOFF_DIR"); dir != nullptr && *dir != '\0') {
        return std::string(dir);
    }
    return std::nullopt;
}

TEST(SessionTokenAcrossRuns, SavesATokenForTheNextRun) {
    const auto dir = handoff_dir();
    if (!dir) {
        GTEST_SKIP() << "runs under make test-windows";
    }
    ScopedEnv appdata("APPDATA", *dir);
    save_session_token(std::string(kHandoffToken));
    EXPECT_TRUE(token_file().starts_with(kPrefix));
}

TEST(SessionTokenAcrossRuns, LoadsTheTokenOfTheEarlierRun) {
    const auto dir = handoff_dir();
    if (!dir) {
        GTEST_SKIP() << "runs under make test-windows";
    }
    ScopedEnv appdata("APPDATA", *dir);
    ASSERT_TRUE(token_file().starts_with(kPrefix)) << "the first run left no protected file";
    EXPECT_EQ(load_session_token(), kHandoffToken);
}

}  // namespace
}  // namespace quellor::store
