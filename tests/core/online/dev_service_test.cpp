/*
 * Runs the development service on a loopback port and checks its answers, once with SQLite and
 * once with PostgreSQL. The fixture starts a service on the test's own data, and a test then
 * drives it through the app's own clients, plain HTTP or bare sockets, at times reading the
 * database directly to confirm what was stored. The service takes its time from the real clock
 * plus an offset held in the fixture, so a test can step past a limit or a lifetime without
 * waiting. A restart swaps the service but keeps its data, so clients must be built after it.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/json_format.h"
#include "config/environment.h"
#include "config/uuid.h"
#include "dev_service/database.h"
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

// restart() hands this address and password to the service, which is why tests can sign in as the
// owner without registering first.
constexpr const char* OWNER = "owner@dev.test";
constexpr const char* OWNER_PASSWORD = "owner-password-1";

// The service's database in a test: SQLite in the test's folder, or a fresh database on the
// PostgreSQL server that QUELLOR_TEST_POSTGRES_URL names (scripts/with-test-postgres.sh).
enum class Engine { sqlite, postgres };

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and the names
// must differ, so a new engine needs its own plain word here.
std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::sqlite ? "SQLite" : "PostgreSQL";
}

// The development service on a free loopback port, with a wall clock the test moves on.
class DevServiceTest : public ::testing::TestWithParam<Engine> {
  protected:
    // The PostgreSQL database has to exist before restart() opens it, so it is created first. With
    // SQLite the three strings stay empty and restart() runs at once.
    DevServiceTest() {
        if (GetParam() == Engine::postgres) {
            const std::string admin = config::env_value("QUELLOR_TEST_POSTGRES_URL").value_or("");
            if (admin.empty()) {
                // A constructor cannot skip a test, so it leaves service_ null as the sign for
                // SetUp.
                return;  // SetUp skips
            }
            // Runs that share a server get different databases. The first 8 characters of a UUID
            // come before its first hyphen, so the name can be put into SQL without quotes.
            database_name_ = "quellor_test_" + config::uuid4().substr(0, 8);
            admin_url_ = admin;
            // This goes through the server's own URL because the new database cannot be connected
            // to yet. The URL for the service is derived from it on the next line.
            devservice::run_postgres_statement(admin_url_, "CREATE DATABASE " + database_name_);
            database_url_ = devservice::postgres_url_with_database(admin_url_, database_name_);
        }
        restart();
    }
    // Skipping here keeps the test body from running, which matters because nearly every helper
    // dereferences service_.
    void SetUp() override {
        if (!service_) {
            GTEST_SKIP() << "QUELLOR_TEST_POSTGRES_URL is not set (make test sets it)";
        }
    }
    // The service goes first because PostgreSQL refuses to drop a database that still has
    // connections. The name is empty for SQLite and for a skipped test, and then there is nothing
    // to drop.
    ~DevServiceTest() override {
        service_.reset();
        if (!database_name_.empty()) {
            devservice::run_postgres_statement(admin_url_,
                                               "DROP DATABASE IF EXISTS " + database_name_);
        }
    }

    // (Re)starts the service on the same data with the test's options, changed by `adjust`.
    void restart(const std::function<void(devservice::DevServiceOptions&)>& adjust = {}) {
        // The old service is destroyed before the new one opens the same data, so the two never
        // run side by side. Its address goes with it: a client or port number taken before this
        // call must not be used afterwards.
        service_.reset();
        devservice::DevServiceOptions options;
        // The same folder and database URL are given at every start, so accounts, sessions and
        // submissions outlive a restart.
        options.data_dir = app_data.root() / "service";
        options.database = database_url_;
        options.owner_email = OWNER;
        options.owner_password = OWNER_PASSWORD;
        options.seed = true;
        options.pbkdf2_iterations = 2000;  // keeps the suite fast; the default is far slower
        // SessionsExpire counts on this hour: it probes at 59 and at 61 minutes.
        options.session_lifetime = std::chrono::hours(1);
        // The lambda reads the offset anew on each call, so a change reaches a running service. It
        // captures the fixture, which is sound because the destructor ends the service while the
        // fixture's members still exist.
        options.clock = [this] { return std::chrono::system_clock::now() + offset.load(); };
        // This runs after the settings above, so a test can override any of them. An empty
        // function counts as false and is not called.
        if (adjust) {
            adjust(options);
        }
        service_ = std::make_unique<devservice::DevService>(options);
        service_->start();
    }

    // An empty token makes an anonymous caller. The address is read from the running service on
    // each call, so the result is right after a restart too.
    AccountClient client(const std::string& token = {}) {
        return AccountClient(token, service_->api_base());
    }
    DiscoverStore catalog(const std::string& token = {}) {
        return DiscoverStore(token, {}, service_->api_base() + "/discover");
    }
    // A refused sign-in surfaces as the AccountError thrown by login(), so callers can wrap this
    // in EXPECT_NO_THROW or error_of().
    std::string sign_in(const std::string& email, const std::string& password) {
        return session_from_reply(client().login(email, password)).session_token;
    }
    // The password is fixed, so a test that needs to sign this user in again must use the same
    // text.
    std::string register_user(const std::string& email) {
        return session_from_reply(client().register_account(email, "user-password-1"))
            .session_token;
    }
    template <typename Call>
    AccountError error_of(Call call) {
        // The call comes in as a function so that its exception is raised and caught inside the
        // helper, and the caller can compare the error's fields.
        return quellor::testing::account_error_of(call);
    }
    // The shade goes into both the file name and one colour, so shades 3 and 99 give two files
    // with different bytes. Tests also need the same shade to paint the same bytes every time,
    // since they compare a stored portrait with a newly written file.
    fs::path portrait_file(std::uint8_t shade = 3) {
        const fs::path file = app_data.root() / ("mine-" + std::to_string(shade) + ".png");
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned.
        std::ofstream(file, std::ios::binary) << devservice::paint_sample_portrait({{1, 2, shade},
                                                                                    {4, 5, 6},
                                                                                    {200, 200, 200},
                                                                                    {220, 180, 160},
                                                                                    {30, 30, 30},
                                                                                    {40, 40, 90},
                                                                                    {0, 0, 0}},
                                                                                   32, 40);
        return file;
    }
    // A plain HTTP client of the service, for requests the app never makes.
    httplib::Client raw() {
        httplib::Client http("127.0.0.1", service_->port());
        // A service that never answers fails the request after 20 seconds instead of hanging the
        // suite.
        http.set_read_timeout(20, 0);
        return http;
    }
    int port() const { return service_->port(); }
    // The service's database, opened through its own database layer.
    std::unique_ptr<devservice::Database> open_database() {
        // The URL and folder must stay the same as those restart() passes to the service, or the
        // tests would look into a different database.
        return devservice::Database::open(database_url_, app_data.root() / "service");
    }
    // Rows of the service's database.
    std::vector<Json> query(const std::string& sql, const devservice::Params& params = {}) {
        // The rows are read on a connection apart from the service's, so they show what it has
        // committed. The lease is declared after the database and therefore ends before it.
        auto db = open_database();
        auto connection = db->lease();
        return connection->query(sql, params);
    }
    // A statement on the PostgreSQL server from outside the test's database.
    void admin(const std::string& sql) { devservice::run_postgres_statement(admin_url_, sql); }
    const std::string& database_name() const { return database_name_; }
    // The address must be given as it is stored, which is in lower case. An unknown one yields an
    // empty string, in which a search for a round count finds nothing, so the test fails.
    std::string stored_hash(const std::string& email) {
        const auto rows = query("SELECT password_hash FROM users WHERE email = ?", {email});
        return rows.empty() ? std::string() : rows[0]["password_hash"].get<std::string>();
    }

    // Declared first and so destroyed last: the folder outlives the service that keeps its data
    // there.
    quellor::testing::TempAppData app_data;
    // Atomic because the service's threads read it through the clock while the test changes it.
    // Tests advance it with a load and then a store, which is enough as long as one thread does
    // the writing.
    std::atomic<std::chrono::seconds> offset{0s};

  private:
    // The URL of the server itself, used for creating and dropping the test's database and for
    // statements from outside it. Empty with SQLite.
    std::string admin_url_;
    std::string database_name_;
    std::string database_url_;
    // Null when the PostgreSQL variant is to be skipped, and for a moment inside restart().
    std::unique_ptr<devservice::DevService> service_;
};

// Every TEST_P below runs once per engine, under names such as
// Engines/DevServiceTest.SessionsExpire/SQLite.
INSTANTIATE_TEST_SUITE_P(Engines, DevServiceTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres), engine_name);

TEST_P(DevServiceTest, RegisterSignInAccountAndSignOut) {
    // The address is registered in mixed case and comes back in lower case. The second
    // registration uses the lower-case spelling and is refused, so two spellings cannot become two
    // accounts.
    const AccountSession registered =
        session_from_reply(client().register_account("New@Example.org", "ten-chars!"));
    EXPECT_EQ(registered.account["email"], "new@example.org");
    EXPECT_EQ(AccountClient::authority_role(registered.account), "user");
    EXPECT_EQ(error_of([&] { client().register_account("new@example.org", "ten-chars!"); }).code,
              "EMAIL_TAKEN");
    // The two passwords sit on either side of the minimum: "nine-char" has 9 characters and is
    // refused, while "ten-chars!" has 10 and was accepted above.
    EXPECT_EQ(error_of([&] { client().register_account("x@y.z", "nine-char"); }).code,
              "WEAK_PASSWORD");
    // One byte over the maximum. The same call with exactly 1,024 bytes succeeds a few lines down,
    // which fixes the limit from both sides.
    const AccountError too_long =
        error_of([&] { client().register_account("x@y.z", std::string(1025, 'p')); });
    EXPECT_EQ(too_long.code, "PASSWORD_TOO_LONG");
    EXPECT_STREQ(too_long.what(), "Use a password of at most 1,024 bytes.");
    EXPECT_NO_THROW(client().register_account("max@y.z", std::string(1024, 'p')));
    EXPECT_EQ(
        error_of([&] { client().register_account("not-an-address", "long-enough-1"); }).status,
        400);

    const std::string token = sign_in("new@example.org", "ten-chars!");
    // Signing in opens a second session beside the one from the registration. The sign-out check
    // below needs both.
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

TEST_P(DevServiceTest, ReviewCallsCheckTheRoleOnTheServer) {
    const std::string user =
        session_from_reply(client().register_account("user@dev.test", "user-password-1"))
            .session_token;
    // A missing or unknown token gets 401, and a valid session without the owner's role gets 403.
    for (const auto& [token, status] :
         std::vector<std::pair<std::string, int>>{{"", 401}, {"forged", 401}, {user, 403}}) {
        const AccountClient caller = client(token);
        // No submission "x" exists, yet the calls that name it still answer 401 or 403, so the
        // role is checked before the lookup and a caller learns nothing about which ids exist.
        EXPECT_EQ(error_of([&] { caller.review_submissions("all"); }).status, status);
        EXPECT_EQ(error_of([&] { caller.review_submission_detail("x"); }).status, status);
        EXPECT_EQ(error_of([&] { caller.review_submission_portrait("x"); }).status, status);
        EXPECT_EQ(error_of([&] { caller.review_decision("x", "approve"); }).status, status);
    }
    EXPECT_STREQ(error_of([&] { client(user).review_submissions(); }).what(),
                 "Owner authority required.");
}

TEST_P(DevServiceTest, SignInAttemptsAreLimitedPerAccount) {
    // Five wrong passwords use up the default limit for one address on one account.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(error_of([&] { client().login(OWNER, "wrong-password"); }).code,
                  "INVALID_CREDENTIALS");
    }
    // The sixth attempt has the right password and is refused all the same. The limit comes before
    // the password, or guessing could go on past it.
    const AccountError limited = error_of([&] { client().login(OWNER, OWNER_PASSWORD); });
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.code, "RATE_LIMITED");
    // Another account is not affected.
    client().register_account("other@dev.test", "other-password");
    EXPECT_NO_THROW(sign_in("other@dev.test", "other-password"));
    // Sixteen minutes later the five failures no longer count.
    offset = offset.load() + 16min;
    EXPECT_NO_THROW(sign_in(OWNER, OWNER_PASSWORD));
}

TEST_P(DevServiceTest, FailedSignInsElsewhereDoNotLockTheOwnerOut) {
    restart([](devservice::DevServiceOptions& options) {
        // The test's requests reach the service from 127.0.0.1. Trusting that address as a proxy
        // makes the service take the client's address from the header, so one machine can play
        // several clients.
        options.trusted_proxies = {"127.0.0.1"};
        // Above the 5 failures allowed to one address, so the two limits can be told apart in the
        // steps below.
        options.max_failed_sign_ins_per_account = 9;
    });
    // The status of one sign-in from `address` (named by the trusted proxy's header).
    const auto login_from = [&](const std::string& address, const std::string& password) {
        const auto reply =
            raw().Post("/api/v1/auth/login", {{"X-Forwarded-For", address}},
                       Json{{"email", OWNER}, {"password", password}}.dump(), "application/json");
        // With no reply at all the result is -1, which matches no expected status, so the step
        // fails rather than crashing on an empty result.
        return reply ? reply->status : -1;
    };
    const std::string stranger = "203.0.113.9";
    const std::string owner = "198.51.100.7";
    struct Step {
        std::string address;
        std::string password;
        int status;
    };
    // The steps build on one another and must keep their order. The account's limit of 9 is used
    // up by the wrong guesses answered with 401: five by the stranger, one by the owner and three
    // from new addresses. The next guess then gets 429 although its own address is new, and so
    // does the owner's right password.
    const std::vector<Step> steps = {
        {stranger, "wrong-password", 401},
        {stranger, "wrong-password", 401},
        {stranger, "wrong-password", 401},
        {stranger, "wrong-password", 401},
        {stranger, "wrong-password", 401},
        // The stranger's address is stopped on this account...
        {stranger, "wrong-password", 429},
        {stranger, OWNER_PASSWORD, 429},
        // ...while the owner, elsewhere, still gets in, and a success forgets only their own.
        {owner, "wrong-password", 401},
        {owner, OWNER_PASSWORD, 200},
        // Guesses spread over addresses meet the looser limit of the account as a whole.
        {"192.0.2.1", "wrong-password", 401},
        {"192.0.2.2", "wrong-password", 401},
        {"192.0.2.3", "wrong-password", 401},
        {"192.0.2.4", "wrong-password", 429},
        {owner, OWNER_PASSWORD, 429}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The assertion below is shared by all steps, so the trace tells which one failed.
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(login_from(steps[i].address, steps[i].password), steps[i].status);
    }
    // The same wait clears both the limit per address and the wider one of the account.
    offset = offset.load() + 16min;
    EXPECT_EQ(login_from(owner, OWNER_PASSWORD), 200);
}

TEST_P(DevServiceTest, SessionsExpire) {
    const std::string token = sign_in(OWNER, OWNER_PASSWORD);
    offset = offset.load() + 59min;
    // Using the session at 59 minutes does not extend it: two more minutes bring it to 61, past
    // the hour that restart() sets, and it is refused.
    EXPECT_NO_THROW(client(token).account_me());
    offset = offset.load() + 2min;
    const AccountError expired = error_of([&] { client(token).account_me(); });
    EXPECT_EQ(expired.status, 401);
    // The code sets an expired session apart from the other 401 answers, such as the one for wrong
    // credentials.
    EXPECT_EQ(expired.code, "SESSION_EXPIRED");
}

TEST_P(DevServiceTest, SeededCatalogServesEntriesAndPortraits) {
    auto store = catalog();
    const auto items = store.refresh_remote();
    // The later checks index into the list, so a wrong number of seeded entries has to stop the
    // test here.
    ASSERT_EQ(items.size(), 4u);
    for (const auto& item : items) {
        // The app's portrait cache fetches the address and gives back the path of a local file, so
        // this covers the portrait's download as well as its URL.
        const auto portrait = _discover_portrait_path(item["portrait_url"].get<std::string>());
        ASSERT_TRUE(portrait.has_value()) << item["portrait_url"];
        EXPECT_EQ(portrait->extension(), ".png");
        // A PNG file starts with one non-text byte followed by the letters PNG, hence the three
        // characters from position 1.
        EXPECT_EQ(config::read_file(*portrait)->substr(1, 3), "PNG");
    }
    const auto detail = store.get_remote_detail(items[0]["catalog_id"].get<std::string>());
    ASSERT_TRUE(detail.has_value());
    EXPECT_FALSE((*detail)["character"]["scenarios"].empty());
    const auto installs = (*detail)["stats"]["installs"].get<int>();
    EXPECT_TRUE(store.record_install((*detail)["catalog_id"].get<std::string>()));
    // The count is read from the first entry again, so this also needs the entry to stay first
    // after its count has gone up.
    EXPECT_EQ(store.refresh_remote()[0]["stats"]["installs"], installs + 1);
    // An unknown entry makes the store return false; it does not throw.
    EXPECT_FALSE(store.record_install("no-such-entry"));
}

TEST_P(DevServiceTest, ApprovalPublishesToTheCatalogAndDropsTheLocalPreview) {
    const std::string creator =
        session_from_reply(client().register_account("maker@dev.test", "maker-password"))
            .session_token;
    // The id under "publishing" is the same "cs-77" that is sent with the submission below. It
    // ties the local preview to the entry that is published later.
    const Json character = {{"id", "local-char-1"},
                            {"name", "Wren Hollow"},
                            {"category", "Companion"},
                            {"summary", "A clockmaker."},
                            {"publishing", {{"client_submission_id", "cs-77"}}}};
    auto store = catalog(creator);
    // The preview is added before the submission so that there is something to disappear once the
    // character is approved.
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
    // Opening the detail is a needed step as well as a check: a decision on a submission the owner
    // never opened is refused with 409.
    const Json detail = client(owner).review_submission_detail(id)["submission"];
    EXPECT_EQ(detail["character_name"], "Wren Hollow");
    EXPECT_EQ(detail["email"], "maker@dev.test");
    EXPECT_EQ(detail["rights_confirmed"], true);
    EXPECT_EQ(detail["review_events"].size(), 2u);
    const BinaryReply portrait = client(owner).review_submission_portrait(id);
    EXPECT_EQ(portrait.content_type, "image/png");
    // The portrait must come back byte for byte. The call to portrait_file() writes the file
    // again, which works because a shade always gives the same picture.
    EXPECT_EQ(portrait.data, *config::read_file(portrait_file()));

    // Notes of blanks alone count as missing when rejecting. The refusal leaves the submission
    // pending, as the approval that follows still goes through.
    EXPECT_EQ(error_of([&] { client(owner).review_decision(id, "reject", "  "); }).code,
              "NOTES_REQUIRED");
    const Json decision = client(owner).review_decision(id, "approve", "Lovely.", "free");
    const std::string slug = decision["published_character"]["slug"].get<std::string>();
    // The slug comes from the name, "Wren Hollow", in lower case with a hyphen for the space. It
    // is also the entry's catalogue id.
    EXPECT_EQ(slug, "wren-hollow");
    // A submission is decided once. A second decision conflicts with the first and does not
    // replace it.
    EXPECT_EQ(error_of([&] { client(owner).review_decision(id, "reject", "late"); }).status, 409);
    EXPECT_EQ(client(owner).review_submission_detail(id)["submission"]["published_character_id"],
              slug);

    const auto items = store.list_items();
    const auto published = std::find_if(
        items.begin(), items.end(), [&](const Json& item) { return item["catalog_id"] == slug; });
    // This has to stop the test when the entry is missing, because the next line dereferences the
    // iterator.
    ASSERT_NE(published, items.end());
    EXPECT_EQ((*published)["access_tier"], "free");
    // The published entry takes the preview's place. Without that the creator would see the
    // character twice.
    for (const auto& item : items) {
        EXPECT_FALSE(item["local_preview"].get<bool>()) << item["name"];
    }
    EXPECT_EQ(store.get_item(slug).value()["character"]["summary"], "A clockmaker.");
}

TEST_P(DevServiceTest, SubmissionsAreValidated) {
    const std::string creator =
        session_from_reply(client().register_account("maker@dev.test", "maker-password"))
            .session_token;
    const fs::path not_an_image = app_data.root() / "notes.png";
    // The name ends in .png but the content is text, so the refusal must come from looking at the
    // bytes.
    std::ofstream(not_an_image) << "just text";
    EXPECT_EQ(error_of([&] {
                  client(creator).submit_character({{"name", "X"}}, "h", not_an_image, "cs");
              }).code,
              "INVALID_PORTRAIT");
    EXPECT_EQ(error_of([&] {
                  // A name made only of blanks is treated like no name.
                  client(creator).submit_character({{"name", " "}}, "h", portrait_file(), "cs");
              }).code,
              "INVALID_CHARACTER");
    EXPECT_EQ(
        error_of([&] {
            // The last argument is the confirmation of rights. Everything else in this call is
            // valid, so the error can have no other cause.
            client(creator).submit_character({{"name", "X"}}, "h", portrait_file(), "cs", false);
        }).code,
        "RIGHTS_NOT_CONFIRMED");
    EXPECT_EQ(error_of([&] {
                  client("bogus").submit_character({{"name", "X"}}, "h", portrait_file(), "cs");
              }).status,
              401);
}

TEST_P(DevServiceTest, PasswordsAndTokensAreNotStoredInClear) {
    // Signing in first puts a session into the database, so there is a real token to look for.
    const std::string token = sign_in(OWNER, OWNER_PASSWORD);
    const fs::path folder = app_data.root() / "service";
    if (GetParam() == Engine::sqlite) {
        // With SQLite the data lies in this folder, so every file is searched as raw bytes,
        // including any side files the engine keeps next to the database.
        for (const auto& file : fs::directory_iterator(folder)) {
            const std::string bytes = config::read_file(file.path()).value_or("");
            EXPECT_EQ(bytes.find(OWNER_PASSWORD), std::string::npos) << file.path();
            EXPECT_EQ(bytes.find(token), std::string::npos) << file.path();
        }
    }
    for (const char* table : {"users", "sessions"}) {
        // Reading the rows through the database layer works for both engines. The table name is
        // joined into the text because SQL parameters can stand only for values.
        const std::string rows = Json(query(std::string("SELECT * FROM ") + table)).dump();
        EXPECT_EQ(rows.find(OWNER_PASSWORD), std::string::npos) << table;
        EXPECT_EQ(rows.find(token), std::string::npos) << table;
        // The two searches above would pass on an empty table, so the table must have rows for
        // them to mean anything.
        EXPECT_NE(rows, "[]") << table;
    }
}

// A loopback socket to the service, for clients that misbehave on the wire.
class RawConnection {
  public:
    // Nothing is thrown here. If the socket cannot be made, the connect on the bad descriptor
    // fails too, and connected() reports false, so callers check that first.
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // The object owns its descriptor. A copy would close it a second time, perhaps after the
    // number had been given to another socket.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send_text(std::string_view text) {
        // Without MSG_NOSIGNAL, writing to a connection the service has closed would raise SIGPIPE
        // and end the whole test program. Here it is a false result, and so is a partial send.
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // This is also true when the peer has closed or the connection has failed, since poll reports
    // those as events. With the default of 0 it returns at once.
    bool readable(int wait_ms = 0) {
        pollfd fd{fd_, POLLIN, 0};
        return ::poll(&fd, 1, wait_ms) > 0;
    }
    // Everything the server sends until it closes, or until `deadline`.
    std::string read_all(std::chrono::steady_clock::time_point deadline) {
        std::string out;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            // Waiting in slices of 50 ms lets the loop look at the deadline again even when
            // nothing arrives.
            if (!readable(50)) {
                continue;
            }
            const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            // Zero means an orderly close and a negative value an error such as a reset. Either
            // way the text received so far is returned.
            if (got <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // True when the server has closed the connection by `deadline`.
    bool closed_by(std::chrono::steady_clock::time_point deadline) {
        char buffer[256];
        while (std::chrono::steady_clock::now() < deadline) {
            // Data that still arrives is read and dropped, because only the end of the connection
            // matters here. A reset counts as closed too.
            if (readable(50) && ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0) {
                return true;
            }
        }
        return false;
    }

  private:
    int fd_;
    bool connected_ = false;
};

TEST_P(DevServiceTest, HostileRequestsAreRefusedWithTheirCode) {
    const std::string user = register_user("user@dev.test");
    // Every part of a submission but rights_confirmed, which the app's client would have filled
    // in. Leaving it out must count as a refusal.
    const Json no_rights = {{"client_submission_id", "cs-1"},
                            {"creator_handle", "h"},
                            {"character", {{"name", "X"}}},
                            {"portrait", {{"data_base64", "iVBORw0KGgo="}}}};
    const std::string login = Json{{"email", OWNER}, {"password", "x"}}.dump();
    // An empty token or host means the header is not set by the test. The body and content type
    // are ignored for GET.
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::string token;
        std::string body;
        std::string content_type;
        std::string host;
        int status;
        const char* code;
    };
    const std::string api = "/api/v1";
    // Several rows are wrong in two ways at once, and the expected code shows which check comes
    // first. A bogus filter from an anonymous caller gives 401 and from a plain user 403, not a
    // complaint about the filter.
    const std::vector<Case> cases = {
        // The submission body is read safely whatever keys it lacks.
        {"no rights_confirmed", "POST", api + "/submissions", user, no_rights.dump(),
         "application/json", "", 400, "RIGHTS_NOT_CONFIRMED"},
        // The caller is checked before the input.
        {"bad filter, anonymous", "GET", api + "/review/submissions?status=bogus", "", "", "", "",
         401, "AUTH_REQUIRED"},
        {"bad filter, user", "GET", api + "/review/submissions?status=bogus", user, "", "", "", 403,
         "OWNER_REQUIRED"},
        {"bad decision, anonymous", "POST", api + "/review/submissions/x/decision", "", "[]",
         "application/json", "", 401, "AUTH_REQUIRED"},
        {"bad decision, user", "POST", api + "/review/submissions/x/decision", user,
         R"({"decision":"maybe"})", "application/json", "", 403, "OWNER_REQUIRED"},
        {"bad submission, anonymous", "POST", api + "/submissions", "", "{}", "application/json",
         "", 401, "AUTH_REQUIRED"},
        {"bad list page", "GET", api + "/submissions/mine?limit=0", "", "", "", "", 401,
         "AUTH_REQUIRED"},
        // The owner's e-mail is never open for registration.
        {"owner e-mail", "POST", api + "/auth/register", "",
         Json{{"email", " Owner@Dev.Test "}, {"password", "long-enough-1"}}.dump(),
         "application/json", "", 403, "EMAIL_RESERVED"},
        // Only the configured host names and JSON bodies are answered.
        {"foreign host", "GET", api + "/discover", "", "", "", "rebound.example:8787", 421,
         "HOST_NOT_ALLOWED"},
        {"foreign host, post", "POST", api + "/auth/login", "", login, "application/json",
         "attacker.example", 421, "HOST_NOT_ALLOWED"},
        {"form post", "POST", api + "/auth/login", "", "email=a&password=b",
         "application/x-www-form-urlencoded", "", 415, "UNSUPPORTED_MEDIA_TYPE"},
        {"text post", "POST", api + "/auth/login", "", login, "text/plain", "", 415,
         "UNSUPPORTED_MEDIA_TYPE"},
        {"no type", "POST", api + "/discover/anything/install", "", "{}", "", "", 415,
         "UNSUPPORTED_MEDIA_TYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        if (!c.token.empty()) {
            headers.emplace("Authorization", "Bearer " + c.token);
        }
        if (!c.host.empty()) {
            // Setting Host here replaces the one the HTTP library would write from the address it
            // connects to.
            headers.emplace("Host", c.host);
        }
        auto http = raw();
        const auto reply = std::string(c.method) == "GET"
                               ? http.Get(c.path.c_str(), headers)
                               : http.Post(c.path.c_str(), headers, c.body, c.content_type.c_str());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        const Json body = Json::parse(reply->body, nullptr, false);
        EXPECT_EQ(body.value("code", ""), c.code);
        // The default is true, so a reply that leaves out "ok" fails as well.
        EXPECT_EQ(body.value("ok", true), false);
    }
    // JSON with a charset parameter is still JSON.
    auto http = raw();
    // The password "x" is wrong, so 401 rather than 415 shows that the type was accepted and the
    // body was read.
    const auto charset = http.Post("/api/v1/auth/login", login, "application/json; charset=utf-8");
    ASSERT_TRUE(charset);
    EXPECT_EQ(charset->status, 401);
}

TEST_P(DevServiceTest, BodiesOverTheLimitAreRefusedWhateverTheirFraming) {
    // A function rather than a fixed time, so each of the two framings gets its own 20 seconds.
    const auto deadline = [] { return std::chrono::steady_clock::now() + 20s; };
    const std::string chunk_data(1024 * 1024, 'a');
    // A chunk starts with its size in hexadecimal: 100000 is 1,048,576, the length of chunk_data.
    // The two must change together or the framing breaks.
    const std::string chunk = "100000\r\n" + chunk_data + "\r\n";
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        RawConnection connection(port());
        ASSERT_TRUE(connection.connected());
        // 83,886,080 is 80 times 1,048,576, the same amount that the loop below would send in
        // full. The chunked form declares no total, so there the service has to count as it reads.
        const std::string framing =
            chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 83886080\r\n";
        ASSERT_TRUE(
            connection.send_text("POST /api/v1/auth/register HTTP/1.1\r\nHost: "
                                 "127.0.0.1\r\nContent-Type: application/json\r\n" +
                                 framing + "\r\n"));
        // Up to 80 MB, stopping as soon as the service answers.
        for (int sent = 0; sent < 80 && !connection.readable(); ++sent) {
            // A failed send is no error here, since the service may close the connection once it
            // has refused. The reply read below decides the test. The closing chunk is never sent,
            // so the answer cannot depend on the body's end.
            if (!connection.send_text(chunked ? chunk : chunk_data)) {
                break;
            }
        }
        const std::string reply = connection.read_all(deadline());
        // Searching backwards from position 0 can match only at the very start, so this tests the
        // status line's prefix.
        EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
        EXPECT_NE(reply.find("PAYLOAD_TOO_LARGE"), std::string::npos);
    }
    // The service goes on serving.
    EXPECT_EQ(catalog().refresh_remote().size(), 4u);
}

TEST_P(DevServiceTest, ADeclaredOversizedBodyIsRefusedBeforeItIsSent) {
    RawConnection connection(port());
    ASSERT_TRUE(connection.connected());
    // Headers only: the client waits for the answer before sending any of its 80 MB.
    ASSERT_TRUE(
        connection.send_text("POST /api/v1/auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 83886080\r\n\r\n"));
    // The service has to answer from the declared length alone. If it waited for the body, no
    // reply would come before the deadline and the text would be empty.
    const std::string reply = connection.read_all(std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("PAYLOAD_TOO_LARGE"), std::string::npos);
}

TEST_P(DevServiceTest, SlowClientsAreCutOffAndOthersAreServed) {
    // As few workers as the old service had, and a short header deadline.
    restart([](devservice::DevServiceOptions& options) {
        // Twelve slow clients against eight workers: if each one held a worker, none would be left
        // for the normal client.
        options.worker_threads = 8;
        options.header_time = 1500ms;
    });
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(slow.back()->connected());
        // The blank line that ends the headers is missing, so the request stays incomplete.
        ASSERT_TRUE(slow.back()->send_text("GET /api/v1/discover HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    // They keep trickling header bytes, never finishing, while a normal client asks.
    auto normal = std::async(std::launch::async, [&] { return catalog().refresh_remote().size(); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Each slow client gets another byte about every 100 ms, so it is never idle for long. A
    // timeout between bytes would not catch it; the deadline has to cover the headers as a whole.
    // The 30 seconds bound the loop if the normal client is never served.
    while (normal.wait_for(100ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
        for (auto& connection : slow) {
            // The result is ignored because the service may already have cut this connection.
            connection->send_text("X");
        }
    }
    ASSERT_EQ(normal.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(normal.get(), 4u);
    for (auto& connection : slow) {
        // Every slow connection must be ended by the service, as the test itself never closes one
        // before this point.
        EXPECT_TRUE(connection->closed_by(std::chrono::steady_clock::now() + 10s));
    }
}

TEST_P(DevServiceTest, ParallelWrongPasswordsStopAtTheLimit) {
    std::vector<std::future<int>> attempts;
    for (int i = 0; i < 24; ++i) {
        // Launched as real threads so that the attempts overlap. Deferred calls would run one
        // after another and miss the race.
        attempts.push_back(std::async(std::launch::async, [this] {
            try {
                client().login(OWNER, "wrong-password");
            } catch (const AccountError& error) {
                return error.status;
            }
            // Reached only if the wrong password was accepted. Such a result joins neither count,
            // so the totals below would not add up.
            return 200;
        }));
    }
    int checked = 0;
    int limited = 0;
    for (auto& attempt : attempts) {
        ASSERT_EQ(attempt.wait_for(60s), std::future_status::ready);
        const int status = attempt.get();
        checked += status == 401 ? 1 : 0;
        limited += status == 429 ? 1 : 0;
    }
    // Exactly 5 of the 24 attempts have their password checked, and the other 19 get 429. If an
    // attempt were counted only after its slow hash check, more than five could slip in at once.
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(limited, 19);
}

TEST_P(DevServiceTest, OneAddressIsLimitedAcrossAccounts) {
    restart([](devservice::DevServiceOptions& options) {
        // Both limits are lowered so that a few requests reach them.
        options.max_failed_sign_ins_per_address = 6;
        options.max_registrations_per_address = 3;
    });
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(error_of([&] {
                      // Each guess names a different account, so the limit per account never
                      // applies. The accounts do not exist, and the status is the same 401 as for
                      // a wrong password.
                      client().login("victim" + std::to_string(i) + "@dev.test", "guess-123456");
                  }).status,
                  401);
    }
    // The seventh account has no failures of its own, so the refusal comes from the address's six.
    const AccountError limited = error_of([&] { client().login("fresh@dev.test", "guess"); });
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.code, "RATE_LIMITED");

    for (int i = 0; i < 3; ++i) {
        // Registrations are counted apart from failed sign-ins: three still pass while sign-ins
        // from this address are stopped, and the fourth is refused.
        EXPECT_NO_THROW(register_user("new" + std::to_string(i) + "@dev.test"));
    }
    EXPECT_EQ(error_of([&] { register_user("one-more@dev.test"); }).status, 429);
    // This is past both periods, so a registration and a sign-in work again.
    offset = offset.load() + 61min;
    EXPECT_NO_THROW(register_user("later@dev.test"));
    EXPECT_NO_THROW(sign_in(OWNER, OWNER_PASSWORD));
}

TEST_P(DevServiceTest, ApprovalPublishesOnlyTheRevisionTheOwnerOpened) {
    const std::string creator = register_user("maker@dev.test");
    Json character = {{"id", "c-1"}, {"name", "First Draft"}, {"summary", "Seen."}};
    const std::string id =
        client(creator)
            .submit_character(character, "maker", portrait_file(), "cs-9")["submission"]["id"]
            .get<std::string>();
    const std::string owner = sign_in(OWNER, OWNER_PASSWORD);

    // Never opened: no decision.
    const AccountError unopened = error_of([&] { client(owner).review_decision(id, "approve"); });
    EXPECT_EQ(unopened.status, 409);
    EXPECT_EQ(unopened.code, "SUBMISSION_CHANGED");

    // Opening the detail sets the revision that the owner's decision will apply to.
    client(owner).review_submission_detail(id);
    // A retry with the same content is not a new revision.
    client(creator).submit_character(character, "maker", portrait_file(), "cs-9");
    // New content, or only a new portrait, after the owner opened it.
    for (const bool portrait_only : {false, true}) {
        SCOPED_TRACE(portrait_only ? "new portrait" : "new text");
        if (!portrait_only) {
            // The change stays in the variable, so the second pass sends the same text and differs
            // in the portrait alone.
            character["summary"] = "Never seen.";
        }
        // The first pass sends the new summary with the old portrait, shade 3. The second sends
        // shade 99, which shows that a new picture also makes a new revision.
        client(creator).submit_character(character, "maker", portrait_file(portrait_only ? 99 : 3),
                                         "cs-9");
        // Rejecting is held back like approving, since the notes would otherwise refer to a
        // version the owner has not seen.
        for (const char* decision : {"approve", "reject"}) {
            const AccountError changed =
                error_of([&] { client(owner).review_decision(id, decision, "notes"); });
            EXPECT_EQ(changed.status, 409);
            EXPECT_EQ(changed.code, "SUBMISSION_CHANGED");
            EXPECT_STREQ(changed.what(),
                         "This submission changed after you opened it. Reload "
                         "it and review the new version.");
        }
        // Reading the detail again makes the new revision the opened one. The next pass then has
        // something to outdate, and after the last pass the approval below succeeds.
        EXPECT_EQ(client(owner).review_submission_detail(id)["submission"]["character"]["summary"],
                  character["summary"]);
    }
    const std::string slug = client(owner)
                                 .review_decision(id, "approve")["published_character"]["slug"]
                                 .get<std::string>();
    // The published text is that of the revision opened last, not of the first draft.
    EXPECT_EQ(catalog().get_remote_detail(slug).value()["character"]["summary"], "Never seen.");
}

TEST_P(DevServiceTest, ListsArePagedAndPendingSubmissionsAreLimited) {
    restart([](devservice::DevServiceOptions& options) { options.max_pending_submissions = 3; });
    const std::string creator = register_user("maker@dev.test");
    for (int i = 0; i < 3; ++i) {
        // Each submission has its own client id, so it counts as a new one and not as a retry.
        client(creator).submit_character({{"name", "C" + std::to_string(i)}}, "maker",
                                         portrait_file(), "cs-" + std::to_string(i));
    }
    const AccountError full = error_of([&] {
        client(creator).submit_character({{"name", "C4"}}, "maker", portrait_file(), "cs-4");
    });
    EXPECT_EQ(full.status, 429);
    // The status is the same as for sign-in limits, so the code is what tells a client the reason.
    EXPECT_EQ(full.code, "TOO_MANY_PENDING");
    // A resubmission of a pending one is still accepted.
    EXPECT_NO_THROW(
        client(creator).submit_character({{"name", "C0 again"}}, "maker", portrait_file(), "cs-0"));

    auto http = raw();
    const httplib::Headers auth = {{"Authorization", "Bearer " + creator}};
    const auto page = http.Get("/api/v1/submissions/mine?limit=2&offset=1", auth);
    ASSERT_TRUE(page);
    const Json rows = Json::parse(page->body)["submissions"];
    // Three submissions with the first one passed over leave two, which fills the page.
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // Rows of a list leave out the character and the portrait, which keeps a page small.
        EXPECT_FALSE(row.contains("character"));
        EXPECT_FALSE(row.contains("portrait"));
    }
    const auto catalog_page = http.Get("/api/v1/discover?limit=2&offset=3");
    ASSERT_TRUE(catalog_page);
    // The seeded catalogue has four entries, so from offset 3 a single one is left although two
    // were asked for.
    EXPECT_EQ(Json::parse(catalog_page->body)["characters"].size(), 1u);
    EXPECT_EQ(http.Get("/api/v1/discover?offset=-1")->status, 400);
}

TEST_P(DevServiceTest, TheReviewQueueLoadsPageByPage) {
    const std::string creator = register_user("maker@dev.test");
    for (int i = 0; i < 4; ++i) {
        client(creator).submit_character({{"name", "C" + std::to_string(i)}}, "maker",
                                         portrait_file(), "cs-" + std::to_string(i));
    }
    const httplib::Headers auth = {{"Authorization", "Bearer " + sign_in(OWNER, OWNER_PASSWORD)}};
    // Five pending (the seeded sample and four), two a page.
    std::vector<std::string> seen;
    Json page;
    std::string next = "0";
    // Three pages are expected, of 2, 2 and 1 rows. The cap of four ends the loop if the service
    // never stops naming a next page.
    for (int pages = 0; pages < 4 && !next.empty(); ++pages) {
        const auto reply = raw().Get(
            ("/api/v1/review/submissions?status=pending&limit=2&offset=" + next).c_str(), auth);
        ASSERT_TRUE(reply);
        page = Json::parse(reply->body);
        // The count covers the whole queue and stays at 5 on every page, whatever the page holds.
        EXPECT_EQ(page["counts"]["pending"], 5);
        for (const auto& row : page["submissions"]) {
            seen.push_back(row["id"].get<std::string>());
        }
        // The rows of this page are already in seen. After the first page it holds 2 and after the
        // second 4, so more must follow; the third brings it to 5 and has_more must be false.
        EXPECT_EQ(page["has_more"], page["submissions"].size() == 2 && seen.size() < 5);
        // A null next_offset becomes an empty string, which ends the loop.
        next = page["next_offset"].is_number() ? std::to_string(page["next_offset"].get<int>())
                                               : std::string();
    }
    EXPECT_EQ(seen.size(), 5u);
    // Five ids in total and five different ones together mean that no submission was skipped or
    // repeated between pages.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);
    EXPECT_TRUE(page["next_offset"].is_null());
}

TEST_P(DevServiceTest, TheBuiltInPortraitIsServedWithItsVersion) {
    const std::string address = "/api/v1/assets/portraits/nell-harrow.png";
    EXPECT_EQ(raw().Get(address.c_str())->status, 404);  // no assets folder given

    const fs::path assets = app_data.root() / "assets";
    // The service looks for the picture in default_characters under its assets folder, while the
    // address says assets/portraits.
    fs::create_directories(assets / "default_characters");
    const std::string png = *config::read_file(portrait_file());
    std::ofstream(assets / "default_characters" / "nell-harrow.png", std::ios::binary) << png;
    // The assets folder is an option read at start, so a restart is needed. It may also change the
    // port, which is why the requests below build new clients.
    restart([&](devservice::DevServiceOptions& options) { options.assets_dir = assets; });
    const auto reply = raw().Get(address.c_str());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, png);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "image/png");
    EXPECT_FALSE(reply->get_header_value("Cache-Control").empty());
    const std::string etag = reply->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    // Sending the ETag back asks for the picture only if it has changed. It has not, so the answer
    // is 304 with no body.
    const auto again = raw().Get(address.c_str(), {{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    // The app's own portrait cache fetches it from the address the app is given.
    const auto cached =
        _discover_portrait_path("http://127.0.0.1:" + std::to_string(port()) + address);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(config::read_file(*cached), png);
}

TEST_P(DevServiceTest, TheCatalogPagesByCursorInTheOrderOfItsOffsets) {
    // The fixture's first start has already seeded this database. Afterwards there are 9 entries
    // in all, not 9 more.
    restart([](devservice::DevServiceOptions& options) { options.seed_catalog_size = 9; });
    const auto page = [this](const std::string& query) {
        const auto reply = raw().Get(("/api/v1/discover?" + query).c_str());
        // Any failure turns into a null value, which is not an object and so ends the paging loop.
        return reply && reply->status == 200 ? Json::parse(reply->body) : Json();
    };
    // One page large enough for everything gives the order that the cursor's pages are compared
    // with.
    const Json whole = page("limit=100");
    ASSERT_EQ(whole["characters"].size(), 9u);
    EXPECT_EQ(whole["has_more"], false);
    EXPECT_TRUE(whole["next_cursor"].is_null());
    std::vector<Json> by_cursor;
    Json step = page("limit=2");
    // Nine entries in pages of two take five steps: 2, 2, 2, 2 and 1. The cap of nine bounds the
    // loop if a cursor keeps coming back.
    for (int pages = 0; pages < 9 && step.is_object(); ++pages) {
        for (const auto& entry : step["characters"]) {
            by_cursor.push_back(entry["slug"]);
        }
        if (!step["next_cursor"].is_string()) {
            break;
        }
        // The first page is asked for without a cursor and also names an offset, 2. Pages reached
        // by a cursor have no offset to give.
        EXPECT_EQ(step["next_offset"], pages == 0 ? Json(2) : Json(nullptr));
        std::string cursor = step["next_cursor"].get<std::string>();
        // An equals sign in the cursor has to be escaped inside the query string. The search can
        // resume at the same position because the inserted text contains no equals sign.
        for (auto at = cursor.find('='); at != std::string::npos; at = cursor.find('=', at)) {
            cursor.replace(at, 1, "%3D");
        }
        step = page("limit=2&cursor=" + cursor);
    }
    std::vector<Json> by_offset;
    for (const auto& entry : whole["characters"]) {
        by_offset.push_back(entry["slug"]);
    }
    // Equal lists mean the same entries in the same order, with none lost or doubled at a page
    // border.
    EXPECT_EQ(by_cursor, by_offset);
    for (const char* bad : {"cursor=nonsense", "cursor=WzFd"}) {
        SCOPED_TRACE(bad);
        const auto reply = raw().Get((std::string("/api/v1/discover?") + bad).c_str());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(Json::parse(reply->body).value("code", ""), "INVALID_CURSOR");
    }
}

TEST_P(DevServiceTest, OldPasswordHashesAreRehashedAtSignIn) {
    // The fixture lowers the round count for speed, so the real default is checked here on
    // untouched options.
    EXPECT_EQ(devservice::DevServiceOptions().pbkdf2_iterations, 600000);
    restart([](devservice::DevServiceOptions& options) { options.pbkdf2_iterations = 1000; });
    register_user("old@dev.test");
    // The stored text carries its round count between dollar signs, which lets the service verify
    // an old hash and notice that its count is out of date.
    EXPECT_NE(stored_hash("old@dev.test").find("$1000$"), std::string::npos);
    restart();  // 2000 rounds
    EXPECT_EQ(error_of([&] { client().login("old@dev.test", "wrong-password"); }).status, 401);
    // A wrong password must leave the hash alone, because a new one can be made only from a
    // password that has just been proved right.
    EXPECT_NE(stored_hash("old@dev.test").find("$1000$"), std::string::npos);
    EXPECT_NO_THROW(sign_in("old@dev.test", "user-password-1"));
    EXPECT_NE(stored_hash("old@dev.test").find("$2000$"), std::string::npos);
    // A second sign-in checks that the rewritten hash still matches the password.
    EXPECT_NO_THROW(sign_in("old@dev.test", "user-password-1"));
}

// The backlog of the TCP socket listening on loopback `port`, as the kernel reports it; -1
// when it cannot say.
int listen_backlog(int port) {
    // The test cannot reach the service's listening socket, so it asks the kernel over netlink,
    // the interface the ss tool uses.
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return -1;
    }
    // The kernel expects the request right behind the message header, which this layout gives. The
    // braces zero the remaining fields, so no other filter is set.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // The dump flag asks for every matching socket. The port is picked out of the replies further
    // down.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of TCP states, and the listening state has the number 10, so bit 10
    // is set.
    message.request.idiag_states = 1u << 10;  // TCP_LISTEN
    int backlog = -1;
    if (::send(fd, &message, sizeof(message), 0) == static_cast<ssize_t>(sizeof(message))) {
        // The buffer is read as message headers, so it needs their alignment, which a plain char
        // array does not promise.
        alignas(nlmsghdr) char buffer[16384];
        bool done = false;
        // A dump can take several datagrams, each with several messages, and ends with a message
        // of type NLMSG_DONE. Stopping after the first read could miss the port.
        while (!done) {
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                break;
            }
            int left = static_cast<int>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                // The kernel reports the port in network byte order, so it is converted before the
                // comparison.
                if (ntohs(socket_info->id.idiag_sport) == port) {
                    // For a listening socket this field holds the size of the accept queue rather
                    // than bytes waiting to be sent.
                    backlog = static_cast<int>(socket_info->idiag_wqueue);  // the listen backlog
                }
            }
        }
    }
    ::close(fd);
    return backlog;
}

TEST_P(DevServiceTest, ManyClientsConnectingAtOnceAreAllQueuedAndServed) {
    int system_max = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_max;
    // The value stays 0 if the file cannot be read, and the comparison below would then say
    // nothing useful.
    ASSERT_GT(system_max, 0);
    // The kernel cuts a listen backlog down to this system limit, so equality shows that the
    // service asked for at least that much.
    EXPECT_EQ(listen_backlog(port()), system_max);

    // A burst of connections before any is answered: none is dropped or reset.
    constexpr int clients = 100;
    std::vector<std::unique_ptr<RawConnection>> burst;
    for (int i = 0; i < clients; ++i) {
        // The kernel completes these connections before the service accepts them, so they gather
        // in its queue. The requests are sent only once all of them exist.
        burst.push_back(std::make_unique<RawConnection>(port()));
    }
    int answered = 0;
    for (auto& connection : burst) {
        ASSERT_TRUE(connection->connected());
        // Asking the service to close after its answer lets read_all() end at once. A connection
        // kept open would hold it until the deadline.
        ASSERT_TRUE(connection->send_text(
            "GET /api/v1/discover?limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
            "close\r\n\r\n"));
    }
    for (auto& connection : burst) {
        const std::string reply = connection->read_all(std::chrono::steady_clock::now() + 30s);
        answered += reply.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, clients);
}

TEST_P(DevServiceTest, ConcurrentInstallsAreCountedExactly) {
    const std::string slug = catalog().refresh_remote()[0]["catalog_id"].get<std::string>();
    const auto installs_of = [&] {
        // The count is read from the table itself, so it does not depend on what the catalogue's
        // replies say.
        const auto rows = query("SELECT installs FROM catalog WHERE slug = ?", {slug});
        return rows.at(0)["installs"].get<std::int64_t>();
    };
    const std::int64_t before = installs_of();
    constexpr int threads = 6;
    constexpr int each = 15;
    std::vector<std::future<int>> installers;
    for (int t = 0; t < threads; ++t) {
        // The lambda refers to local variables, which is sound because every future is waited for
        // below.
        installers.push_back(std::async(std::launch::async, [&] {
            int done = 0;
            for (int i = 0; i < each; ++i) {
                // Each install goes through a store of its own, so the requests share nothing on
                // the client's side.
                done += catalog().record_install(slug) ? 1 : 0;
            }
            return done;
        }));
    }
    int acknowledged = 0;
    for (auto& installer : installers) {
        acknowledged += installer.get();
    }
    // Six threads with 15 installs each make 90. First all 90 must be acknowledged, then the
    // stored count must have risen by the same 90; a lost update would leave it lower.
    EXPECT_EQ(acknowledged, threads * each);
    EXPECT_EQ(installs_of(), before + threads * each);
}

// Requests that run side by side, each on its own connection; their HTTP statuses.
std::vector<int> statuses_of(const std::vector<std::function<int()>>& requests) {
    // All requests are started before any result is awaited, or they would run one by one. The
    // statuses come back in the order of the requests.
    std::vector<std::future<int>> running;
    for (const auto& request : requests) {
        running.push_back(std::async(std::launch::async, request));
    }
    std::vector<int> statuses;
    for (auto& one : running) {
        statuses.push_back(one.get());
    }
    return statuses;
}

TEST_P(DevServiceTest, ACancelledLockWaitLeavesThePoolHealthy) {
    if (GetParam() != Engine::postgres) {
        GTEST_SKIP() << "statement cancels are PostgreSQL's";
    }
    const auto login = [this] {
        const auto reply = raw().Post("/api/v1/auth/login",
                                      Json{{"email", OWNER}, {"password", OWNER_PASSWORD}}.dump(),
                                      "application/json");
        return reply ? reply->status : -1;
    };
    // This is a pool of the test's own, apart from the service's, so the leases below take nothing
    // from the connections under test.
    auto db = open_database();
    // The watcher needs its own connection because the holder's is busy with the open transaction.
    auto watcher = db->lease();
    // Declared outside the block on purpose. A future from std::async waits in its destructor, and
    // inside the block it would wait for a sign-in that waits for the lock, while the lock could
    // not yet be released.
    std::vector<std::future<int>> waiting;
    {
        // Sign-ins wait behind a lock the test holds, as behind a slow writer, until cancelled
        // (as a lock_timeout or statement_timeout would).
        auto holder = db->lease();
        // Declared after its connection, so it ends first. The lock goes with it at the end of the
        // block.
        devservice::Transaction hold(*holder, true);
        // This mode conflicts with every other lock on the table, even that of a plain read, so a
        // sign-in stops at its first use of it.
        holder->run("LOCK TABLE attempts IN ACCESS EXCLUSIVE MODE");
        for (int i = 0; i < 2; ++i) {
            waiting.push_back(std::async(std::launch::async, login));
        }
        // Limited to the test's own database, so other work on the server is not mistaken for a
        // waiting sign-in.
        const std::string waiters =
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
            "wait_event_type = 'Lock'";
        const auto until = std::chrono::steady_clock::now() + 30s;
        // Cancelling before both sign-ins have reached the lock would miss one of them, so the
        // test polls until both are seen waiting.
        while (watcher->query(waiters).size() < 2 && std::chrono::steady_clock::now() < until) {
        }
        ASSERT_EQ(watcher->query(waiters).size(), 2u);
        watcher->run(
            "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = "
            "current_database() AND wait_event_type = 'Lock'");
    }
    // A cancelled sign-in answers 503, or 200 when its one retry came after the lock was gone.
    for (auto& one : waiting) {
        const int status = one.get();
        EXPECT_TRUE(status == 503 || status == 200) << status;
    }
    // Every pooled connection serves again: rounds of parallel requests reach them all.
    for (int round = 0; round < 4; ++round) {
        // Several rounds of four at once make it likely that a connection left in a broken state
        // is used again and shows itself.
        SCOPED_TRACE("round " + std::to_string(round));
        const auto statuses = statuses_of({login, login, login, login});
        EXPECT_EQ(statuses, std::vector<int>(4, 200));
    }
    // A connection left inside a transaction would keep its locks. The pattern's ending also
    // covers transactions that failed and were not rolled back.
    EXPECT_EQ(watcher->count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                             "current_database() AND state LIKE 'idle in transaction%'"),
              0);
}

TEST_P(DevServiceTest, ADatabaseOutageAnswers503AndTheServiceRecovers) {
    if (GetParam() != Engine::postgres) {
        GTEST_SKIP() << "the outage is of the PostgreSQL server";
    }
    const auto browse = [this] {
        const auto reply = raw().Get("/api/v1/discover?limit=2");
        // A dropped connection gives -1, so it cannot be taken for an orderly 503.
        return reply ? reply->status : -1;
    };
    // Pooled connections to break.
    EXPECT_EQ(statuses_of({browse, browse, browse, browse}), std::vector<int>(4, 200));
    const std::string name = database_name();
    // The statement comes from outside the test's database, so the filter on its name does not hit
    // the connection that runs it.
    const auto cut_off = [&] {
        // Waits until each is gone, so the next request meets a broken connection.
        admin("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = '" +
              name + "'");
    };
    // Down: connections cut and refused, as while the server restarts.
    admin("ALTER DATABASE " + name + " WITH ALLOW_CONNECTIONS false");
    // Refusing new connections leaves the open ones alive, so they are cut as well. This order
    // matters: cut first, the service could connect again before the refusal took effect.
    cut_off();
    const auto down = raw().Get("/api/v1/discover");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    // Retry-After tells a client that the failure is temporary and when to ask again.
    EXPECT_EQ(down->get_header_value("Retry-After"), "1");
    EXPECT_EQ(Json::parse(down->body).value("code", ""), "SERVICE_UNAVAILABLE");
    admin("ALTER DATABASE " + name + " WITH ALLOW_CONNECTIONS true");
    // The service comes back without a restart, and four requests at once need more than a single
    // repaired connection.
    EXPECT_EQ(statuses_of({browse, browse, browse, browse}), std::vector<int>(4, 200));

    // Back at once: the connections broken by a restart are replaced, and a read that met one
    // is tried again on a fresh one.
    cut_off();
    EXPECT_EQ(browse(), 200);
    const std::string owner = sign_in(OWNER, OWNER_PASSWORD);
    // The connections are cut again before each read, because the previous one has already put a
    // working connection back.
    cut_off();
    EXPECT_NO_THROW(client(owner).account_me());
    cut_off();
    EXPECT_NO_THROW(client(owner).review_submissions("pending"));
    // A change whose connection broke may have been made: it is not repeated blindly, and the
    // next one goes through.
    const std::string slug = catalog().refresh_remote()[0]["catalog_id"].get<std::string>();
    const std::string install = "/api/v1/discover/" + slug + "/install";
    cut_off();
    // The first install meets a broken connection and is reported as failed; repeating it could
    // count one install twice. The second finds a new connection and succeeds, so it is up to the
    // client to try again.
    EXPECT_EQ(raw().Post(install.c_str(), "{}", "application/json")->status, 503);
    EXPECT_EQ(raw().Post(install.c_str(), "{}", "application/json")->status, 200);
}

}  // namespace
}  // namespace quellor::online
