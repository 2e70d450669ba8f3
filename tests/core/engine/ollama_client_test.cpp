#include <future>

#include <gtest/gtest.h>

#include "engine/engine_control.h"
#include "engine/ollama_client.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"

namespace quellor::engine {
namespace {

using fakes::ChatScript;

class OllamaClient : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_.start();
        engine_.set_installed({"m:1"});
        host_ = std::make_unique<testing::ScopedEnv>("OLLAMA_HOST",
                                                     "127.0.0.1:" + std::to_string(engine_.port()));
    }
    ChatRequest request(const std::string& model = "m:1") {
        ChatRequest r;
        r.model = model;
        r.messages = Json::array({Json{{"role", "user"}, {"content", "Hi"}}});
        r.options = Json{{"num_ctx", 4096}};
        return r;
    }
    // Reads a whole streamed reply; the error text when it failed.
    std::pair<std::string, std::optional<EngineError>> read_all(const ChatRequest& r) {
        ChatStreamReader reader(open_chat_stream(r));
        std::string text;
        try {
            while (auto fragment = reader.next_fragment()) {
                text += *fragment;
            }
        } catch (const EngineError& e) {
            return {text, e};
        }
        return {text, std::nullopt};
    }

    fakes::FakeEngine engine_;
    std::unique_ptr<testing::ScopedEnv> host_;
};

TEST_F(OllamaClient, StreamedReplyArrivesWholeAndTheRequestIsWellFormed) {
    ChatScript script;
    script.fragments = {"Héllo", ", ", "wörld 😀", "!"};
    engine_.queue_chat(script);
    const auto [text, error] = read_all(request());
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(text, "Héllo, wörld 😀!");
    ASSERT_EQ(engine_.chat_requests().size(), 1u);
    const Json sent = engine_.chat_requests().front();
    EXPECT_EQ(sent["model"], "m:1");
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["options"]["num_ctx"], 4096);
    EXPECT_EQ(sent["messages"][0]["content"], "Hi");
}

TEST_F(OllamaClient, StreamFailuresAreTold) {
    struct Case {
        const char* name;
        ChatScript script;
        std::string model;
        std::string reason;
        bool connection_failure;
    };
    ChatScript error_line;
    error_line.ending = ChatScript::Ending::ErrorLine;
    error_line.error_text = "out of memory";
    ChatScript no_done;
    no_done.ending = ChatScript::Ending::NoDone;
    ChatScript server_error;
    server_error.error_status = 500;
    server_error.error_text = "boom";
    ChatScript dropped;
    dropped.ending = ChatScript::Ending::DropConnection;
    const Case cases[] = {
        {"error line", error_line, "m:1", "out of memory", false},
        {"no done", no_done, "m:1", "The local AI response ended before completion.", false},
        {"error status", server_error, "m:1",
         "HTTP 500 (Internal Server Error) from the local AI engine.", true},
        {"unknown model", ChatScript{}, "missing:tag",
         "HTTP 404 (Not Found) from the local AI engine.", true},
    };
    for (const auto& c : cases) {
        if (c.model == "m:1") {  // an unknown model is refused before any script is used
            engine_.queue_chat(c.script);
        }
        const auto [text, error] = read_all(request(c.model));
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->what(), c.reason) << c.name;
        EXPECT_EQ(error->connection_failure(), c.connection_failure) << c.name;
        EXPECT_EQ(error->incomplete(), std::string(c.name) == "no done") << c.name;
    }
}

TEST_F(OllamaClient, AnAnswerThatBreaksOffEndedBeforeCompletion) {
    ChatScript clean_end;
    clean_end.ending = ChatScript::Ending::NoDone;
    ChatScript dropped;
    dropped.ending = ChatScript::Ending::DropConnection;
    ChatScript dropped_before_text = dropped;
    dropped_before_text.fragments.clear();
    const std::pair<const char*, ChatScript> cases[] = {
        {"body ends without done", clean_end},
        {"connection dropped after some text", dropped},
        {"connection dropped before any text", dropped_before_text},
    };
    for (const auto& [name, script] : cases) {
        engine_.queue_chat(script);
        const auto [text, error] = read_all(request());
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_STREQ(error->what(), "The local AI response ended before completion.") << name;
        EXPECT_TRUE(error->incomplete()) << name;
        EXPECT_FALSE(error->connection_failure()) << name;
    }
    // A single answer cut short reads the same.
    engine_.queue_chat(dropped);
    try {
        chat_once(request());
        ADD_FAILURE() << "a cut answer is no answer";
    } catch (const EngineError& error) {
        EXPECT_STREQ(error.what(), "The local AI response ended before completion.");
    }
}

TEST_F(OllamaClient, LinesOfTheWrongShapeAreToleratedAndOnlyTrueIsDone) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string text;
        std::string error;  // empty: the stream completes
    };
    const std::string done = R"({"message": {"content": ""}, "done": true})";
    const Case cases[] = {
        {"done null, 0, false, text and object are not done",
         {R"({"message": {"content": "a"}, "done": null})",
          R"({"message": {"content": "b"}, "done": 0})",
          R"({"message": {"content": "c"}, "done": 1})",
          R"({"message": {"content": "d"}, "done": "true"})",
          R"({"message": {"content": "e"}, "done": {}})", done},
         "abcde",
         ""},
        {"content and message of the wrong type carry no text",
         {R"({"message": {"content": 5}, "done": false})", R"({"message": "hi", "done": false})",
          R"({"message": null})", R"({"message": {"content": "ok"}, "error": null})",
          R"({"done": true, "done_reason": 7, "message": {"content": "!"}})"},
         "ok!",
         ""},
        {"an error that is not text still reads as an error",
         {R"({"message": {"content": "x"}})", R"({"error": {"code": 500}})"},
         "x",
         "The local AI engine reported an error."},
        {"a stream of lines that are never done ends incomplete",
         {R"({"message": {"content": "x"}, "done": null})"},
         "x",
         "The local AI response ended before completion."},
    };
    for (const auto& c : cases) {
        ChatScript script;
        script.raw_lines = c.lines;
        script.ending = ChatScript::Ending::NoDone;
        engine_.queue_chat(script);
        const auto [text, error] = read_all(request());
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(error ? std::string(error->what()) : std::string(), c.error) << c.name;
    }
}

TEST(ChatLineDecoderFigures, TheDoneObjectsWholeNumbersAreKeptAndNothingElse) {
    struct Case {
        const char* name;
        std::string done_line;
        std::optional<long long> eval_count, eval_duration, prompt_eval_count;
    };
    const Case cases[] = {
        {"all three",
         R"({"done": true, "eval_count": 42, "eval_duration": 2295081967,
             "prompt_eval_count": 1204, "total_duration": 5})",
         42, 2295081967, 1204},
        {"absent", R"({"done": true})", std::nullopt, std::nullopt, std::nullopt},
        {"wrong types and negatives",
         R"({"done": true, "eval_count": "42", "eval_duration": -5, "prompt_eval_count": 1.5})",
         std::nullopt, std::nullopt, std::nullopt},
        {"null, bool and object",
         R"({"done": true, "eval_count": null, "eval_duration": true,
             "prompt_eval_count": {"n": 1}})",
         std::nullopt, std::nullopt, std::nullopt},
        {"beyond the largest whole number", R"({"done": true, "eval_count": 18446744073709551615,
             "prompt_eval_count": 0})",
         std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        ChatLineDecoder decoder;
        // Figures on a line that is not done do not count.
        decoder.decode(R"({"done": false, "eval_count": 7, "message": {"content": "a"}})");
        EXPECT_FALSE(decoder.figures().eval_count) << c.name;
        std::string line = c.done_line;
        std::erase(line, '\n');
        decoder.decode(line);
        ASSERT_TRUE(decoder.completed()) << c.name;
        EXPECT_EQ(decoder.figures().eval_count, c.eval_count) << c.name;
        EXPECT_EQ(decoder.figures().eval_duration_ns, c.eval_duration) << c.name;
        EXPECT_EQ(decoder.figures().prompt_eval_count, c.prompt_eval_count) << c.name;
    }
}

TEST_F(OllamaClient, TheFakeEnginesDoneObjectCarriesTheFigures) {
    ChatScript script;
    script.fragments = {"a", "b", "c"};
    engine_.queue_chat(script);
    ChatStreamReader reader(open_chat_stream(request()));
    while (reader.next_fragment()) {
    }
    ASSERT_TRUE(reader.completed());
    EXPECT_EQ(reader.figures().eval_count, 3);
    ASSERT_TRUE(reader.figures().eval_duration_ns);
    EXPECT_GT(*reader.figures().eval_duration_ns, 0);
    ASSERT_TRUE(reader.figures().prompt_eval_count);
    EXPECT_GT(*reader.figures().prompt_eval_count, 0);
}

TEST_F(OllamaClient, AReplyLargerThanTheLineCapIsWhole) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // 17 lines of 1 MiB each: more than the line cap in total, every line well under it.
    ChatScript long_reply;
    long_reply.split_writes = false;
    const std::string piece(kMiB, 'w');
    for (int i = 0; i < 17; ++i) {
        long_reply.raw_lines.push_back(
            Json{{"message", {{"content", piece}}}, {"done", false}}.dump());
    }
    long_reply.raw_lines.push_back(R"({"done": true})");
    long_reply.ending = ChatScript::Ending::NoDone;
    engine_.queue_chat(long_reply);
    const auto [text, error] = read_all(request());
    EXPECT_FALSE(error.has_value()) << error->what();
    EXPECT_EQ(text.size(), 17 * kMiB);
}

TEST_F(OllamaClient, OneOverlongLineFailsTheReply) {
    constexpr std::size_t kMiB = 1024 * 1024;
    ChatScript endless_line;
    endless_line.split_writes = false;
    endless_line.raw_lines = {R"({"message": {"content": "before"}})",
                              R"({"message": {"content": ")" + std::string(17 * kMiB, 'x')};
    endless_line.ending = ChatScript::Ending::NoDone;
    engine_.queue_chat(endless_line);
    const auto [cut_text, cut_error] = read_all(request());
    EXPECT_EQ(cut_text, "before");
    ASSERT_TRUE(cut_error.has_value());
    EXPECT_STREQ(cut_error->what(),
                 "The local AI engine sent a line longer than 16 MiB; the reply was stopped.");
    EXPECT_FALSE(cut_error->incomplete());
}

TEST_F(OllamaClient, UnreachableEngineIsAConnectionFailure) {
    engine_.stop();
    const auto [text, error] = read_all(request());
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->connection_failure());
    EXPECT_EQ(std::string(error->what()), "Could not connect to the server.");
}

TEST_F(OllamaClient, CancelEndsASilentStreamWithoutAnError) {
    ChatScript silent;
    silent.delay_before_first = std::chrono::minutes(10);
    engine_.queue_chat(silent);
    auto stream = open_chat_stream(request());
    auto reader = std::async(std::launch::async, [stream] {
        ChatStreamReader r(stream);
        return r.next_fragment();
    });
    ASSERT_TRUE(engine_.wait_for_chat_requests(1, std::chrono::seconds(10)));
    stream->cancel();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::nullopt);
}

TEST_F(OllamaClient, SingleAnswerWithJsonFormat) {
    ChatScript json_reply;
    json_reply.fragments = {R"({"name": "Nell"})"};
    engine_.queue_chat(json_reply);
    ChatRequest r = request();
    r.format = "json";
    EXPECT_EQ(chat_once(r), R"({"name": "Nell"})");
    const Json sent = engine_.chat_requests().back();
    EXPECT_EQ(sent["stream"], false);
    EXPECT_EQ(sent["format"], "json");

    EXPECT_THROW(chat_once(request("missing:tag")), EngineError);
}

}  // namespace
}  // namespace quellor::engine
