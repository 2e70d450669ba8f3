#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config/base64.h"
#include "config/json_format.h"
#include "online/account_client.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "online_test_util.h"

namespace quellor::online {
namespace {

namespace fs = std::filesystem;
using config::Json;

// A scripted service: every request is recorded and answered by `reply`.
class ScriptedService : public ::testing::Test {
  protected:
    struct Seen {
        std::string method, target, path, body, accept, agent, authorization, content_type;
    };

    ScriptedService() {
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({req.method, req.target, req.path, req.body,
                                 req.get_header_value("Accept"), req.get_header_value("User-Agent"),
                                 req.get_header_value("Authorization"),
                                 req.get_header_value("Content-Type")});
            }
            res.status = status;
            res.set_content(body, content_type);
        };
        server_.server().Get(".*", handler);
        server_.server().Post(".*", handler);
        server_.start();
    }

    AccountClient client(const std::string& token = {}) {
        return AccountClient(token, server_.url("/api/v1/"));
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    Seen last() {
        const auto all = seen();
        return all.empty() ? Seen{} : all.back();
    }

    template <typename Call>
    AccountError error_of(Call call) {
        return quellor::testing::account_error_of(call);
    }
    quellor::testing::TempAppData app_data;
    quellor::testing::ScopedEnv site{"QUELLOR_SERVICE_SITE_NAME", std::string("example.test")};
    int status = 200;
    std::string body = R"({"ok": true})";
    std::string content_type = "application/json";

  private:
    quellor::testing::LoopbackServer server_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

TEST_F(ScriptedService, SendsTheServiceHeadersAndTheTokenOnlyWhileHeld) {
    client().account_me();
    EXPECT_EQ(last().target, "/api/v1/account/me");
    EXPECT_EQ(last().accept, "application/json");
    EXPECT_EQ(last().agent, "Quellor/1.0.0");
    EXPECT_EQ(last().authorization, "");

    auto signed_in = client("tok-123");
    signed_in.logout();
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(last().path, "/api/v1/auth/logout");
    EXPECT_EQ(last().authorization, "Bearer tok-123");
    EXPECT_EQ(last().content_type, "application/json");
    EXPECT_EQ(last().body, "{}");

    signed_in.set_session_token();
    signed_in.login("a@b.c", " pass word ");
    EXPECT_EQ(last().authorization, "");
    EXPECT_EQ(Json::parse(last().body), Json({{"email", "a@b.c"}, {"password", " pass word "}}));
}

TEST_F(ScriptedService, ReviewStatusIsNormalisedBeforeItIsSent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" Published ", "published"}, {"REJECTED", "rejected"}, {"all", "all"},
        {"pending", "pending"},       {"archived", "pending"},  {"", "pending"}};
    auto owner = client("t");
    const std::string page = "&limit=" + std::to_string(REVIEW_QUEUE_PAGE_SIZE) + "&offset=0";
    for (const auto& [given, sent] : cases) {
        owner.review_submissions(given);
        EXPECT_EQ(last().target, "/api/v1/review/submissions?status=" + sent + page) << given;
    }
    owner.review_submissions();
    EXPECT_EQ(last().target, "/api/v1/review/submissions?status=pending" + page);
}

// The queue is read page by page until a page comes back short; a service that ignores the
// paging (all rows at once, or the same rows whatever the offset) is read once.
TEST(ReviewQueuePaging, LoadsEveryPageInOrder) {
    const struct {
        const char* name;
        std::size_t rows;
        bool honours_offset;
        std::size_t expected_rows;
        std::size_t expected_requests;
    } cases[] = {
        {"one short page", 3, true, 3, 1},
        {"exactly one page", REVIEW_QUEUE_PAGE_SIZE, true, REVIEW_QUEUE_PAGE_SIZE, 2},
        {"two pages and a bit", 2 * REVIEW_QUEUE_PAGE_SIZE + 5, true,
         2 * REVIEW_QUEUE_PAGE_SIZE + 5, 3},
        {"offset ignored", REVIEW_QUEUE_PAGE_SIZE, false, REVIEW_QUEUE_PAGE_SIZE, 2},
    };
    for (const auto& c : cases) {
        quellor::testing::LoopbackServer server;
        std::mutex mutex;
        std::vector<std::string> targets;
        server.server().Get(
            "/api/v1/review/submissions", [&](const httplib::Request& req, httplib::Response& res) {
                {
                    std::lock_guard lock(mutex);
                    targets.push_back(req.target);
                }
                const std::size_t limit = std::stoul(req.get_param_value("limit"));
                const std::size_t offset =
                    c.honours_offset ? std::stoul(req.get_param_value("offset")) : 0;
                Json rows = Json::array();
                for (std::size_t i = offset; i < c.rows && i < offset + limit; ++i) {
                    rows.push_back({{"id", "s" + std::to_string(i)}});
                }
                res.set_content(
                    Json({{"ok", true}, {"submissions", rows}, {"counts", {{"pending", c.rows}}}})
                        .dump(),
                    "application/json");
            });
        server.start();
        const Json reply = AccountClient("t", server.url("/api/v1")).review_submissions("pending");
        server.stop();
        ASSERT_EQ(reply["submissions"].size(), c.expected_rows) << c.name;
        for (std::size_t i = 0; i < c.expected_rows; ++i) {
            EXPECT_EQ(reply["submissions"][i]["id"], "s" + std::to_string(i)) << c.name;
        }
        EXPECT_EQ(reply["counts"]["pending"], c.rows) << c.name;
        EXPECT_EQ(targets.size(), c.expected_requests) << c.name;
        EXPECT_NE(targets.back().find("offset=" + std::to_string(c.honours_offset
                                                                     ? (c.expected_requests - 1) *
                                                                           REVIEW_QUEUE_PAGE_SIZE
                                                                     : REVIEW_QUEUE_PAGE_SIZE)),
                  std::string::npos)
            << c.name;
    }
}

TEST_F(ScriptedService, SubmissionIdentifiersArePercentEncodedIntoThePath) {
    auto owner = client("t");
    owner.review_submission_detail("a/b c?d");
    EXPECT_EQ(last().target, "/api/v1/review/submissions/a%2Fb%20c%3Fd");
    owner.review_decision("x/y", " Approve ", "  fine work ", "");
    EXPECT_EQ(last().target, "/api/v1/review/submissions/x%2Fy/decision");
    EXPECT_EQ(Json::parse(last().body), Json({{"decision", "approve"},
                                              {"review_notes", "fine work"},
                                              {"access_tier", "discover"}}));
    owner.review_decision("x", "reject", "", " FREE ");
    EXPECT_EQ(Json::parse(last().body)["access_tier"], "free");
    content_type = "image/webp";
    body = "RIFF";
    const BinaryReply portrait = owner.review_submission_portrait("p/q");
    EXPECT_EQ(last().target, "/api/v1/review/submissions/p%2Fq/portrait");
    EXPECT_EQ(last().accept, "*/*");
    EXPECT_EQ(portrait.data, "RIFF");
    EXPECT_EQ(portrait.content_type, "image/webp");
}

TEST_F(ScriptedService, EmptySubmissionIdentifierIsRefusedBeforeAnyRequest) {
    auto owner = client("t");
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { owner.review_submission_detail(""); },
                                            [&] { owner.review_submission_portrait(""); },
                                            [&] { owner.review_decision("", "approve"); }}) {
        const AccountError error = error_of(call);
        EXPECT_STREQ(error.what(), "Submission identifier is missing.");
        EXPECT_EQ(error.code, "INVALID_SUBMISSION_ID");
        EXPECT_EQ(error.status, 0);
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(ScriptedService, FailedRepliesBecomeAccountErrors) {
    struct Case {
        int status;
        std::string body;
        std::string message, code;
        int error_status;
    };
    const std::vector<Case> cases = {
        {500, "<html>boom</html>", "Quellor account request failed (500).", "", 500},
        {401, R"({"ok": false, "error": "Session expired.", "code": "SESSION_EXPIRED"})",
         "Session expired.", "SESSION_EXPIRED", 401},
        {403, R"({"error": 7})", "Quellor account request failed (403).", "", 403},
        {200, R"({"ok": false, "error": "Nope.", "code": "DENIED"})", "Nope.", "DENIED", 0},
        {200, "not json", "Invalid response from example.test.", "", 0},
        {200, R"({"ok": "true"})", "Invalid response from example.test.", "", 0},
        {200, R"([1, 2])", "Invalid response from example.test.", "", 0},
    };
    for (const auto& c : cases) {
        status = c.status;
        body = c.body;
        const AccountError error = error_of([&] { client("secret-token").account_me(); });
        EXPECT_EQ(error.what(), c.message) << c.body;
        EXPECT_EQ(error.code, c.code) << c.body;
        EXPECT_EQ(error.status, c.error_status) << c.body;
    }
    status = 404;
    body = "";
    const AccountError binary = error_of([&] { client("t").review_submission_portrait("x"); });
    EXPECT_STREQ(binary.what(), "Quellor account request failed (404).");
    EXPECT_EQ(binary.status, 404);
}

TEST_F(ScriptedService, OkReplyIsReturnedWhole) {
    body = R"({"ok": true})";
    EXPECT_EQ(client().account_me(), Json({{"ok", true}}));
    body = R"({"ok": true, "account": {"email": "e@x.y"}, "extra": [1]})";
    EXPECT_EQ(client().account_me()["extra"], Json::array({1}));
}

TEST_F(ScriptedService, BinaryReplyWithoutContentTypeIsOctetStream) {
    content_type = "";
    body = "bytes";
    EXPECT_EQ(client("t").review_submission_portrait("id").content_type,
              "application/octet-stream");
}

// A loopback port that was free a moment ago and has nobody listening on it.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(AccountClientNetwork, UnreachableServiceIsANetworkErrorWithoutTheToken) {
    quellor::testing::TempAppData app_data;
    quellor::testing::ScopedEnv site("QUELLOR_SERVICE_SITE_NAME", std::string("example.test"));
    const int port = closed_port();
    quellor::testing::ScopedEnv base("QUELLOR_ACCOUNT_API_BASE",
                                     "http://127.0.0.1:" + std::to_string(port) + "/api/v1");
    AccountClient client("very-secret-token");
    try {
        client.account_me();
        FAIL() << "no error";
    } catch (const AccountError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Could not reach example.test: ", 0), 0u)
            << error.what();
        EXPECT_EQ(error.code, "NETWORK_ERROR");
        EXPECT_EQ(error.status, 0);
        EXPECT_EQ(std::string(error.what()).find("very-secret-token"), std::string::npos);
    }
}

// A service that answers 307/308 towards another port: neither the password of a sign-in or
// registration nor a bearer token (JSON or binary call) ever reaches that port.
TEST(AccountClientNetwork, CredentialsNeverFollowARedirectToAnotherOrigin) {
    quellor::testing::TempAppData app_data;
    quellor::testing::LoopbackServer elsewhere;
    std::atomic<int> elsewhere_hits{0};
    const auto record = [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhere_hits;
        res.set_content(R"({"ok": true, "session_token": "t", "account": {}})", "application/json");
    };
    elsewhere.server().Get(".*", record);
    elsewhere.server().Post(".*", record);
    elsewhere.start();
    quellor::testing::LoopbackServer service;
    std::atomic<int> status{307};
    const auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
        res.status = status.load();
        res.set_header("Location", elsewhere.url(req.path));
    };
    service.server().Get(".*", redirect);
    service.server().Post(".*", redirect);
    service.start();
    AccountClient client("bearer-token", service.url("/api/v1"));
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"login", [&] { client.login("a@b.c", "password-1"); }},
        {"register", [&] { client.register_account("a@b.c", "password-1"); }},
        {"account", [&] { client.account_me(); }},
        {"portrait", [&] { client.review_submission_portrait("s1"); }},
    };
    for (const int code : {307, 308}) {
        status = code;
        for (const auto& [name, call] : calls) {
            const AccountError error = quellor::testing::account_error_of(call);
            EXPECT_EQ(error.code, "NETWORK_ERROR") << name << " " << code;
        }
    }
    EXPECT_EQ(elsewhere_hits.load(), 0);
}

TEST(AccountRoles, RoleIsTrimmedLowerCasedAndLimitedToTheKnownThree) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"authority", {{"role", " OWNER "}}}}, "owner"},
        {Json{{"authority", {{"role", "Founder"}}}}, "founder"},
        {Json{{"authority", {{"role", "user"}}}}, "user"},
        {Json{{"authority", {{"role", "admin"}}}}, "user"},
        {Json{{"authority", {{"role", 3}}}}, "user"},
        {Json{{"authority", "owner"}}, "user"},
        {Json{{"email", "a@b.c"}}, "user"},
        {Json(), "user"},
    };
    for (const auto& [account, role] : cases) {
        EXPECT_EQ(AccountClient::authority_role(account), role) << account.dump();
        EXPECT_EQ(AccountClient::is_owner(account), role == "owner");
        EXPECT_EQ(AccountClient::is_founder(account), role == "founder");
    }
    EXPECT_EQ(account_access_label(Json{{"authority", {{"role", "owner"}}}}), "Owner");
    EXPECT_EQ(account_caption(Json{{"authority", {{"role", "founder"}}}}), "Founder Account");
    EXPECT_EQ(account_caption(Json{{"email", "x@y.z"}}), "Account");
}

TEST(AccountSessionReply, ReplyWithoutTokenIsNoSession) {
    try {
        session_from_reply(Json{{"ok", true}, {"account", {{"email", "a@b.c"}}}});
        FAIL();
    } catch (const AccountError& error) {
        EXPECT_STREQ(error.what(), "Quellor did not receive a valid session.");
        EXPECT_EQ(error.code, "");
        EXPECT_EQ(error.status, 0);
    }
    const AccountSession session = session_from_reply(Json{{"session_token", "t"}});
    EXPECT_EQ(session.session_token, "t");
    EXPECT_EQ(session.account, Json::object());
}

// Submission checks, each before any request.
class Submission : public ScriptedService {
  protected:
    fs::path portrait(std::size_t bytes, const std::string& name = "face.png") {
        const fs::path file = app_data.root() / name;
        std::ofstream(file, std::ios::binary) << std::string(bytes, 'p');
        return file;
    }
    Json character = {{"id", "c-1"}, {"name", "Mira"}, {"_folder", "/x/Mira"}};
};

TEST_F(Submission, RefusalsComeInOrderAndSendNothing) {
    const fs::path good = portrait(10);
    struct Case {
        std::string token, client_id;
        Json character;
        fs::path avatar;
        std::string code;
        int status;
    };
    Json installed = character;
    installed["discover_source"] = {{"catalog_id", "mira"}};
    Json review_copy = character;
    review_copy["review_source"] = {{"submission_id", "s-1"}};
    const std::vector<Case> cases = {
        {"", "", installed, fs::path(), "AUTH_REQUIRED", 401},
        {"t", "", installed, good, "INVALID_SUBMISSION_ID", 0},
        {"t", "cs", installed, good, "DISCOVER_SOURCE_NOT_ELIGIBLE", 0},
        {"t", "cs", review_copy, good, "REVIEW_COPY_NOT_ELIGIBLE", 0},
        {"t", "cs", character, fs::path(), "PORTRAIT_REQUIRED", 0},
        {"t", "cs", character, app_data.root() / "missing.png", "PORTRAIT_REQUIRED", 0},
        {"t", "cs", character, portrait(6291457, "big.png"), "PORTRAIT_TOO_LARGE", 0},
    };
    for (const auto& c : cases) {
        const AccountError error = error_of(
            [&] { client(c.token).submit_character(c.character, "ink", c.avatar, c.client_id); });
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.status, c.status) << c.code;
    }
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(error_of([&] { client().submit_character(character, "ink", good, "cs"); }).what(),
              std::string("Sign in before submitting a character."));
    EXPECT_EQ(error_of([&] {
                  client("t").submit_character(character, "ink", portrait(6291457, "b.png"), "cs");
              }).what(),
              std::string("Character portrait must be 6 MB or smaller."));
}

TEST_F(Submission, PortraitOfExactlySixMebibytesIsSentWithTheWholeBody) {
    Json with_empty_source = character;
    with_empty_source["discover_source"] = {{"catalog_id", ""}};
    client("t").submit_character(with_empty_source, "ink", portrait(6291456), "cs-1", true);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(last().target, "/api/v1/submissions");
    const Json sent = Json::parse(last().body);
    std::vector<std::string> keys;
    for (const auto& item : sent.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"client_submission_id", "local_character_id",
                                              "creator_handle", "rights_confirmed", "character",
                                              "portrait", "client_version"}));
    EXPECT_EQ(sent["local_character_id"], "c-1");
    EXPECT_FALSE(sent["character"].contains("_folder"));
    EXPECT_EQ(sent["portrait"]["filename"], "face.png");
    EXPECT_EQ(sent["portrait"]["media_type"], "image/png");
    EXPECT_EQ(config::base64_decode(sent["portrait"]["data_base64"].get<std::string>())->size(),
              6291456u);
    EXPECT_EQ(sent["client_version"], "1.0.0");

    client("t").submit_character(character, "ink", portrait(5, "face.unknownext"), "cs-1", false);
    const Json second = Json::parse(last().body);
    EXPECT_EQ(second["portrait"]["media_type"], "application/octet-stream");
    EXPECT_EQ(second["rights_confirmed"], false);
}

}  // namespace
}  // namespace quellor::online
