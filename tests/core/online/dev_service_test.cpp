#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/json_format.h"
#include "dev_service/dev_service.h"
#include "dev_service/png_painter.h"
#include "online/account_client.h"
#include "online/discover_store.h"
#include "online/portrait_cache.h"
#include "support/test_env.h"
#include "online_test_util.h"

namespace quellor::online {
namespace {

namespace fs = std::filesystem;
using config::Json;
using namespace std::chrono_literals;

constexpr const char* OWNER = "owner@dev.test";
constexpr const char* OWNER_PASSWORD = "owner-password-1";

// The development service on a free loopback port, with a wall clock the test moves on.
class DevServiceTest : public ::testing::Test {
  protected:
    DevServiceTest() {
        devservice::DevServiceOptions options;
        options.data_dir = app_data.root() / "service";
        options.owner_email = OWNER;
        options.owner_password = OWNER_PASSWORD;
        options.seed = true;
        options.pbkdf2_iterations = 2000;  // keeps the suite fast; the default is far slower
        options.session_lifetime = std::chrono::hours(1);
        options.clock = [this] { return std::chrono::system_clock::now() + offset.load(); };
        service_ = std::make_unique<devservice::DevService>(options);
        service_->start();
    }
    ~DevServiceTest() override { service_->stop(); }

    AccountClient client(const std::string& token = {}) {
        return AccountClient(token, service_->api_base());
    }
    DiscoverStore catalog(const std::string& token = {}) {
        return DiscoverStore(token, {}, service_->api_base() + "/discover");
    }
    std::string sign_in(const std::string& email, const std::string& password) {
        return session_from_reply(client().login(email, password)).session_token;
    }
    template <typename Call>
    AccountError error_of(Call call) {
        return quellor::testing::account_error_of(call);
    }
    fs::path portrait_file() {
        const fs::path file = app_data.root() / "mine.png";
        std::ofstream(file, std::ios::binary) << devservice::paint_sample_portrait({{1, 2, 3},
                                                                                    {4, 5, 6},
                                                                                    {200, 200, 200},
                                                                                    {220, 180, 160},
                                                                                    {30, 30, 30},
                                                                                    {40, 40, 90},
                                                                                    {0, 0, 0}},
                                                                                   32, 40);
        return file;
    }

    quellor::testing::TempAppData app_data;
    std::atomic<std::chrono::seconds> offset{0s};

  private:
    std::unique_ptr<devservice::DevService> service_;
};

TEST_F(DevServiceTest, RegisterSignInAccountAndSignOut) {
    const AccountSession registered =
        session_from_reply(client().register_account("New@Example.org", "ten-chars!"));
    EXPECT_EQ(registered.account["email"], "new@example.org");
    EXPECT_EQ(AccountClient::authority_role(registered.account), "user");
    EXPECT_EQ(error_of([&] { client().register_account("new@example.org", "ten-chars!"); }).code,
              "EMAIL_TAKEN");
    EXPECT_EQ(error_of([&] { client().register_account("x@y.z", "nine-char"); }).code,
              "WEAK_PASSWORD");
    EXPECT_EQ(
        error_of([&] { client().register_account("not-an-address", "long-enough-1"); }).status,
        400);

    const std::string token = sign_in("new@example.org", "ten-chars!");
    EXPECT_NE(token, registered.session_token);
    EXPECT_EQ(client(token).account_me()["account"]["email"], "new@example.org");
    client(token).logout();
    const AccountError after = error_of([&] { client(token).account_me(); });
    EXPECT_EQ(after.status, 401);
    // The session of the registration is still valid: sign-out ends only its own session.
    EXPECT_NO_THROW(client(registered.session_token).account_me());

    const AccountSession owner = session_from_reply(client().login(OWNER, OWNER_PASSWORD));
    EXPECT_TRUE(AccountClient::is_owner(owner.account));
}

TEST_F(DevServiceTest, ReviewCallsCheckTheRoleOnTheServer) {
    const std::string user =
        session_from_reply(client().register_account("user@dev.test", "user-password-1"))
            .session_token;
    for (const auto& [token, status] :
         std::vector<std::pair<std::string, int>>{{"", 401}, {"forged", 401}, {user, 403}}) {
        const AccountClient caller = client(token);
        EXPECT_EQ(error_of([&] { caller.review_submissions("all"); }).status, status);
        EXPECT_EQ(error_of([&] { caller.review_submission_detail("x"); }).status, status);
        EXPECT_EQ(error_of([&] { caller.review_submission_portrait("x"); }).status, status);
        EXPECT_EQ(error_of([&] { caller.review_decision("x", "approve"); }).status, status);
    }
    EXPECT_STREQ(error_of([&] { client(user).review_submissions(); }).what(),
                 "Owner authority required.");
}

TEST_F(DevServiceTest, SignInAttemptsAreLimitedPerAccount) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(error_of([&] { client().login(OWNER, "wrong-password"); }).code,
                  "INVALID_CREDENTIALS");
    }
    const AccountError limited = error_of([&] { client().login(OWNER, OWNER_PASSWORD); });
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.code, "RATE_LIMITED");
    // Another account is not affected.
    client().register_account("other@dev.test", "other-password");
    EXPECT_NO_THROW(sign_in("other@dev.test", "other-password"));
    offset = offset.load() + 16min;
    EXPECT_NO_THROW(sign_in(OWNER, OWNER_PASSWORD));
}

TEST_F(DevServiceTest, SessionsExpire) {
    const std::string token = sign_in(OWNER, OWNER_PASSWORD);
    offset = offset.load() + 59min;
    EXPECT_NO_THROW(client(token).account_me());
    offset = offset.load() + 2min;
    const AccountError expired = error_of([&] { client(token).account_me(); });
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.code, "SESSION_EXPIRED");
}

TEST_F(DevServiceTest, SeededCatalogServesEntriesAndPortraits) {
    auto store = catalog();
    const auto items = store.refresh_remote();
    ASSERT_EQ(items.size(), 4u);
    for (const auto& item : items) {
        const auto portrait = _discover_portrait_path(item["portrait_url"].get<std::string>());
        ASSERT_TRUE(portrait.has_value()) << item["portrait_url"];
        EXPECT_EQ(portrait->extension(), ".png");
        EXPECT_EQ(config::read_file(*portrait)->substr(1, 3), "PNG");
    }
    const auto detail = store.get_remote_detail(items[0]["catalog_id"].get<std::string>());
    ASSERT_TRUE(detail.has_value());
    EXPECT_FALSE((*detail)["character"]["scenarios"].empty());
    const auto installs = (*detail)["stats"]["installs"].get<int>();
    EXPECT_TRUE(store.record_install((*detail)["catalog_id"].get<std::string>()));
    EXPECT_EQ(store.refresh_remote()[0]["stats"]["installs"], installs + 1);
    EXPECT_FALSE(store.record_install("no-such-entry"));
}

TEST_F(DevServiceTest, ApprovalPublishesToTheCatalogAndDropsTheLocalPreview) {
    const std::string creator =
        session_from_reply(client().register_account("maker@dev.test", "maker-password"))
            .session_token;
    const Json character = {{"id", "local-char-1"},
                            {"name", "Wren Hollow"},
                            {"category", "Companion"},
                            {"summary", "A clockmaker."},
                            {"publishing", {{"client_submission_id", "cs-77"}}}};
    auto store = catalog(creator);
    store.add_local_preview(character);

    const Json submitted =
        client(creator).submit_character(character, "wrenmaker", portrait_file(), "cs-77");
    const std::string id = submitted["submission"]["id"].get<std::string>();
    EXPECT_FALSE(submitted["submission"]["submitted_at"].get<std::string>().empty());
    // A retry keeps the same submission.
    EXPECT_EQ(client(creator).submit_character(character, "wrenmaker", portrait_file(),
                                               "cs-77")["submission"]["id"],
              id);

    const std::string owner = sign_in(OWNER, OWNER_PASSWORD);
    const Json queue = client(owner).review_submissions("pending");
    EXPECT_EQ(queue["counts"]["pending"], 2);  // the seeded sample and ours
    const Json detail = client(owner).review_submission_detail(id)["submission"];
    EXPECT_EQ(detail["character_name"], "Wren Hollow");
    EXPECT_EQ(detail["email"], "maker@dev.test");
    EXPECT_EQ(detail["rights_confirmed"], true);
    EXPECT_EQ(detail["review_events"].size(), 2u);
    const BinaryReply portrait = client(owner).review_submission_portrait(id);
    EXPECT_EQ(portrait.content_type, "image/png");
    EXPECT_EQ(portrait.data, *config::read_file(portrait_file()));

    EXPECT_EQ(error_of([&] { client(owner).review_decision(id, "reject", "  "); }).code,
              "NOTES_REQUIRED");
    const Json decision = client(owner).review_decision(id, "approve", "Lovely.", "free");
    const std::string slug = decision["published_character"]["slug"].get<std::string>();
    EXPECT_EQ(slug, "wren-hollow");
    EXPECT_EQ(error_of([&] { client(owner).review_decision(id, "reject", "late"); }).status, 409);
    EXPECT_EQ(client(owner).review_submission_detail(id)["submission"]["published_character_id"],
              slug);

    const auto items = store.list_items();
    const auto published = std::find_if(
        items.begin(), items.end(), [&](const Json& item) { return item["catalog_id"] == slug; });
    ASSERT_NE(published, items.end());
    EXPECT_EQ((*published)["access_tier"], "free");
    for (const auto& item : items) {
        EXPECT_FALSE(item["local_preview"].get<bool>()) << item["name"];
    }
    EXPECT_EQ(store.get_item(slug).value()["character"]["summary"], "A clockmaker.");
}

TEST_F(DevServiceTest, SubmissionsAreValidated) {
    const std::string creator =
        session_from_reply(client().register_account("maker@dev.test", "maker-password"))
            .session_token;
    const fs::path not_an_image = app_data.root() / "notes.png";
    std::ofstream(not_an_image) << "just text";
    EXPECT_EQ(error_of([&] {
                  client(creator).submit_character({{"name", "X"}}, "h", not_an_image, "cs");
              }).code,
              "INVALID_PORTRAIT");
    EXPECT_EQ(error_of([&] {
                  client(creator).submit_character({{"name", " "}}, "h", portrait_file(), "cs");
              }).code,
              "INVALID_CHARACTER");
    EXPECT_EQ(
        error_of([&] {
            client(creator).submit_character({{"name", "X"}}, "h", portrait_file(), "cs", false);
        }).code,
        "RIGHTS_NOT_CONFIRMED");
    EXPECT_EQ(error_of([&] {
                  client("bogus").submit_character({{"name", "X"}}, "h", portrait_file(), "cs");
              }).status,
              401);
}

TEST_F(DevServiceTest, PasswordsAndTokensAreNotStoredInClear) {
    const std::string token = sign_in(OWNER, OWNER_PASSWORD);
    const fs::path folder = app_data.root() / "service";
    for (const auto& file : fs::directory_iterator(folder)) {
        const std::string bytes = config::read_file(file.path()).value_or("");
        EXPECT_EQ(bytes.find(OWNER_PASSWORD), std::string::npos) << file.path();
        EXPECT_EQ(bytes.find(token), std::string::npos) << file.path();
    }
}

}  // namespace
}  // namespace quellor::online
