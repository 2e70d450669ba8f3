#include "store/session_token_vault.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include "config/base64.h"
#include "config/constants.h"
#include "platform/secret_store.h"
#include "store_test_util.h"
#include "support/test_env.h"

extern char** environ;

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using testing::write_bytes;

fs::path token_file() {
    return config::data_locations().SESSION_TOKEN_PATH;
}

// The Secret Service is reachable when the tests run inside the private test session.
bool in_test_session() {
    return std::getenv("QUELLOR_TEST_SESSION") != nullptr;
}

class SessionTokenVaultTest : public ::testing::Test {
  protected:
    void TearDown() override { clear_session_token(); }
    testing::TempAppData app;
};

TEST_F(SessionTokenVaultTest, RoundTripKeepsTheTrimmedTokenOffTheDisk) {
    save_session_token("  tok-123 ü \n");
    EXPECT_EQ(load_session_token(), "tok-123 ü");
    EXPECT_FALSE(fs::exists(token_file())) << "never written to disk in the clear";
    if (in_test_session()) {
        EXPECT_EQ(platform::lookup_secret(config::data_locations().APP_DIR.string()), "tok-123 ü");
    }
    save_session_token("second");
    EXPECT_EQ(load_session_token(), "second");
}

TEST_F(SessionTokenVaultTest, BlankTokenClears) {
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>(""), std::optional<std::string>(" \t "),
          std::optional<std::string>()}) {
        save_session_token("tok");
        write_bytes(token_file(), "DEV1:" + config::base64_encode("old", true));
        save_session_token(blank);
        EXPECT_EQ(load_session_token(), std::nullopt);
        EXPECT_FALSE(fs::exists(token_file()));
    }
    if (in_test_session()) {
        EXPECT_EQ(platform::lookup_secret(config::data_locations().APP_DIR.string()), std::nullopt);
    }
    clear_session_token();  // nothing stored: no error either
}

TEST_F(SessionTokenVaultTest, TokenFileForms) {
    const struct {
        const char* label;
        std::string content;
        std::optional<std::string> token;
    } cases[] = {
        {"legacy plain", "DEV1:" + config::base64_encode("tök/en?+", true), "tök/en?+"},
        {"legacy keeps blanks", "DEV1:" + config::base64_encode(" spaced ", true), " spaced "},
        {"protected blob off Windows", "DPAPI1:\x01\x02\x03garbage", std::nullopt},
        {"empty file", "", std::nullopt},
        {"no prefix", config::base64_encode("tok", true), std::nullopt},
        {"lower-case prefix", "dev1:" + config::base64_encode("tok", true), std::nullopt},
        {"damaged base64", "DEV1:dG9r!w==", std::nullopt},
        {"cut base64", "DEV1:dG9rZ", std::nullopt},
        {"standard alphabet", "DEV1:+/8=", std::nullopt},
        {"not UTF-8", "DEV1:" + config::base64_encode("\xff\xfe", true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_bytes(token_file(), c.content);
        EXPECT_EQ(load_session_token(), c.token);
    }
}

TEST_F(SessionTokenVaultTest, SaveRemovesAnOlderTokenFile) {
    write_bytes(token_file(), "DEV1:" + config::base64_encode("old-token", true));
    EXPECT_EQ(load_session_token(), "old-token");
    save_session_token("new-token");
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_EQ(load_session_token(), "new-token");
    clear_session_token();
    EXPECT_EQ(load_session_token(), std::nullopt);
}

TEST_F(SessionTokenVaultTest, DataFoldersNeverShareAToken) {
    save_session_token("first-folder");
    {
        testing::ScopedEnv other("APPDATA", (app.root() / "other").string());
        EXPECT_EQ(load_session_token(), std::nullopt);
        save_session_token("second-folder");
        EXPECT_EQ(load_session_token(), "second-folder");
        clear_session_token();
    }
    EXPECT_EQ(load_session_token(), "first-folder");
}

// Runs inside a child process whose session bus does not exist (see the test below).
TEST(SessionTokenVaultWithoutSecretService, KeepsTheTokenForTheRunOnly) {
    if (std::getenv("QUELLOR_STORE_TEST_NO_SECRET_SERVICE") == nullptr) {
        GTEST_SKIP() << "runs only in the child started by RunsWithoutASecretService";
    }
    testing::TempAppData app;
    save_session_token(" run-only ");
    EXPECT_EQ(load_session_token(), "run-only");
    EXPECT_TRUE(testing::entries_of(app.app_dir()).empty()) << "nothing written to disk";
    clear_session_token();
    EXPECT_EQ(load_session_token(), std::nullopt);
}

TEST(SessionTokenVaultWithoutSecretService, RunsWithoutASecretService) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
            env_text.push_back(entry);
        }
    }
    env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quellor-test-bus");
    env_text.push_back("QUELLOR_STORE_TEST_NO_SECRET_SERVICE=1");
    std::vector<char*> envp;
    for (auto& entry : env_text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter =
        "--gtest_filter=SessionTokenVaultWithoutSecretService.KeepsTheTokenForTheRunOnly";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quellor::store

namespace quellor::config {
namespace {

// The vault's legacy form rests on these; RFC 4648 gives the vectors.
TEST(Base64, RfcVectorsBothAlphabets) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
    }
    EXPECT_EQ(base64_encode("\xfb\xff", false), "+/8=");
    EXPECT_EQ(base64_encode("\xfb\xff", true), "-_8=");
    EXPECT_EQ(base64_decode("-_8=", true), "\xfb\xff");
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zg==Zg==", "Zm9\n"}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace quellor::config
