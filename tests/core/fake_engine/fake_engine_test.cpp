#include "fake_ollama/fake_engine.h"

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fake_engine/raw_http.h"

namespace {

using quellor::fakes::ChatScript;
using quellor::fakes::FakeEngine;
using quellor::fakes::PullScript;
using quellor::testing::ndjson_lines;
using quellor::testing::raw_request;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string MODEL = "llama3.2:latest";

std::string chat_body(const std::string& model, const Json& extra = Json::object()) {
    Json body{{"model", model},
              {"messages", {{{"role", "user"}, {"content", "Hi <there> & bye"}}}}};
    body.update(extra);
    return body.dump();
}

class FakeEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_.set_installed({MODEL, "Quellor/smart-lemon-cookie:7b-q3_K_M"});
        port_ = engine_.start();
    }

    FakeEngine engine_;
    int port_ = 0;
};

TEST_F(FakeEngineTest, AnswersRootVersionAndTagsLikeTheEngine) {
    const auto root = raw_request(port_, "GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "Ollama is running");

    const auto version = raw_request(port_, "GET", "/api/version");
    EXPECT_EQ(Json::parse(version.body), Json({{"version", "0.12.6"}}));

    const auto tags = raw_request(port_, "GET", "/api/tags");
    EXPECT_EQ(tags.status, 200);
    EXPECT_EQ(tags.headers.at("content-type").rfind("application/json", 0), 0u);
    const auto models = Json::parse(tags.body).at("models");
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0]["name"], MODEL);  // newest first
    EXPECT_EQ(models[0]["model"], MODEL);
    EXPECT_TRUE(
        std::regex_match(models[0]["digest"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(
        std::regex_match(models[0]["modified_at"].get<std::string>(),
                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+[+-]\d\d:\d\d)")));
    EXPECT_GT(models[0]["size"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(models[1]["details"]["format"], "gguf");
    EXPECT_EQ(models[1]["details"]["quantization_level"], "Q3_K_M");
    EXPECT_EQ(models[1]["details"]["parameter_size"], "7B");

    engine_.set_installed({});
    EXPECT_EQ(Json::parse(raw_request(port_, "GET", "/api/tags").body),
              Json::parse(R"({"models":[]})"));
    EXPECT_EQ(engine_.request_count("/api/tags"), 2);
}

TEST_F(FakeEngineTest, RejectsBadChatRequestsWithJsonErrors) {
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"missing body", "", 400},
        {"malformed JSON", "{\"model\":", 400},
        {"missing model", R"({"messages":[]})", 400},
        {"unknown model", chat_body("nope:latest"), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = raw_request(port_, "POST", "/api/chat", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers.at("content-type").rfind("application/json", 0), 0u);
        EXPECT_TRUE(Json::parse(reply.body).at("error").is_string());
    }
    const auto unknown = raw_request(port_, "POST", "/api/chat", chat_body("nope:latest"));
    EXPECT_EQ(Json::parse(unknown.body)["error"],
              "model \"nope:latest\" not found, try pulling it first");
}

TEST_F(FakeEngineTest, StreamsNdjsonWhoseChunksDoNotLineUpWithLines) {
    ChatScript script;
    script.fragments = {"Grüße", " — ", "<ok> & done", "!"};
    engine_.queue_chat(script);

    const auto reply = raw_request(port_, "POST", "/api/chat", chat_body(MODEL));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("content-type"), "application/x-ndjson");
    ASSERT_TRUE(reply.complete);

    const auto lines = ndjson_lines(reply.body);
    ASSERT_EQ(lines.size(), 5u);
    std::string text;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["model"], MODEL);
        EXPECT_EQ(lines[i]["message"]["role"], "assistant");
        EXPECT_FALSE(lines[i]["done"].get<bool>());
        text += lines[i]["message"]["content"].get<std::string>();
    }
    EXPECT_EQ(text, "Grüße — <ok> & done!");
    const auto& last = lines.back();
    EXPECT_TRUE(last["done"].get<bool>());
    EXPECT_EQ(last["done_reason"], "stop");
    for (const char* key : {"total_duration", "load_duration", "prompt_eval_count",
                            "prompt_eval_duration", "eval_count", "eval_duration"}) {
        EXPECT_TRUE(last[key].is_number_integer()) << key;
    }
    // Like the engine, markup characters travel escaped.
    EXPECT_NE(reply.body.find("\\u003cok\\u003e \\u0026 done"), std::string::npos);

    bool chunk_ends_mid_line = false;
    bool chunk_splits_character = false;
    for (const auto& chunk : reply.chunks) {
        chunk_ends_mid_line |= chunk.back() != '\n';
        chunk_splits_character |= (static_cast<unsigned char>(chunk.back()) & 0xC0) == 0xC0;
    }
    EXPECT_TRUE(chunk_ends_mid_line);
    EXPECT_TRUE(chunk_splits_character);

    ASSERT_EQ(engine_.chat_requests().size(), 1u);
    EXPECT_EQ(engine_.chat_requests()[0]["model"], MODEL);
}

TEST_F(FakeEngineTest, SingleAnswersCarryTheWholeContent) {
    ChatScript script;
    script.fragments = {"{\"a\":", "1}"};
    engine_.queue_chat(script);
    const auto scripted = raw_request(port_, "POST", "/api/chat",
                                      chat_body(MODEL, {{"stream", false}, {"format", "json"}}));
    EXPECT_EQ(scripted.status, 200);
    const auto object = Json::parse(scripted.body);
    EXPECT_EQ(object["message"]["content"], "{\"a\":1}");
    EXPECT_TRUE(object["done"].get<bool>());

    // Without a script, a JSON request still gets JSON text back.
    const auto canned = raw_request(port_, "POST", "/api/chat",
                                    chat_body(MODEL, {{"stream", false}, {"format", "json"}}));
    const auto content = Json::parse(canned.body)["message"]["content"].get<std::string>();
    EXPECT_TRUE(Json::parse(content).is_object()) << content;
}

TEST_F(FakeEngineTest, ScriptedEndingsReachTheClientAsScripted) {
    struct Case {
        const char* name;
        ChatScript::Ending ending;
        int error_status;
        int status;
        bool complete;         // terminating chunk arrives
        std::size_t lines;     // NDJSON lines in the body
        const char* last_key;  // key the last line must have
    };
    const Case cases[] = {
        {"error line after content", ChatScript::Ending::ErrorLine, 0, 200, true, 3, "error"},
        {"stream without done", ChatScript::Ending::NoDone, 0, 200, true, 2, "message"},
        {"connection dropped", ChatScript::Ending::DropConnection, 0, 200, false, 2, "message"},
        {"error before first byte", ChatScript::Ending::Done, 503, 503, true, 1, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatScript script;
        script.fragments = {"Once", " upon"};
        script.ending = c.ending;
        script.error_status = c.error_status;
        script.error_text = "model runner crashed";
        engine_.queue_chat(script);
        const auto reply = raw_request(port_, "POST", "/api/chat", chat_body(MODEL));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.complete, c.complete);
        const auto lines = ndjson_lines(reply.body);
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_TRUE(lines.back().contains(c.last_key));
        for (const auto& line : lines) {
            EXPECT_FALSE(line.value("done", false));
        }
        if (std::string(c.last_key) == "error") {
            EXPECT_EQ(lines.back()["error"], "model runner crashed");
        }
    }
}

TEST_F(FakeEngineTest, PullStreamsProgressAndInstallsTheTag) {
    PullScript pull;
    pull.total_bytes = 1000;
    pull.steps = 2;
    engine_.set_pull(pull);
    const auto reply =
        raw_request(port_, "POST", "/api/pull", R"({"name":"new:7b","stream":true})");
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.complete);
    const auto lines = ndjson_lines(reply.body);
    std::vector<std::string> statuses;
    for (const auto& line : lines) {
        statuses.push_back(line.at("status"));
    }
    ASSERT_EQ(statuses.size(), 7u);
    EXPECT_EQ(statuses.front(), "pulling manifest");
    EXPECT_TRUE(std::regex_match(statuses[1], std::regex("pulling [0-9a-f]{12}")));
    EXPECT_FALSE(lines[1].contains("completed"));  // omitted while zero
    EXPECT_EQ(lines[3]["completed"], 1000);
    EXPECT_EQ(lines[3]["total"], 1000);
    EXPECT_EQ(lines[3]["digest"].get<std::string>().rfind("sha256:", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(statuses.end() - 3, statuses.end()),
              (std::vector<std::string>{"verifying sha256 digest", "writing manifest", "success"}));
    EXPECT_EQ(engine_.installed().front(), "new:7b");
    EXPECT_EQ(engine_.pull_requests().at(0)["name"], "new:7b");
}

TEST_F(FakeEngineTest, FailedPullEndsWithAnErrorLineAndInstallsNothing) {
    PullScript pull;
    pull.error_text = "pull model manifest: file does not exist";
    engine_.set_pull(pull);
    const auto reply = raw_request(port_, "POST", "/api/pull", R"({"model":"ghost:1b"})");
    EXPECT_EQ(reply.status, 200);
    const auto lines = ndjson_lines(reply.body);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["status"], "pulling manifest");
    EXPECT_EQ(lines[1]["error"], "pull model manifest: file does not exist");
    EXPECT_EQ(engine_.installed().size(), 2u);
}

TEST_F(FakeEngineTest, StopReturnsWhileClientsWaitOrIdle) {
    ChatScript script;
    script.delay_before_first = 10min;  // far beyond the test's own time limit
    engine_.queue_chat(script);

    // One client waits in the silent pause, one keeps its answered connection open, one has sent
    // half a request.
    auto waiting = std::async(std::launch::async, [this] {
        quellor::testing::LoopbackSocket socket(port_);
        socket.send_all(quellor::testing::http_request_text("POST", "/api/chat", chat_body(MODEL)));
        return socket.read_to_end(5min);
    });
    quellor::testing::LoopbackSocket idle(port_);
    idle.send_all("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(idle.wait_readable(10s));  // answered; the connection stays open
    quellor::testing::LoopbackSocket partial(port_);
    partial.send_all("GET / HTTP/1.1\r\n");
    ASSERT_TRUE(engine_.wait_for_chat_requests(1, 10s));

    const auto before = std::chrono::steady_clock::now();
    engine_.stop();
    // Generous bound: the pause lasts minutes and the HTTP library's own timeouts are 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
    EXPECT_EQ(waiting.wait_for(30s), std::future_status::ready);
    engine_.stop();  // idempotent
}

}  // namespace
