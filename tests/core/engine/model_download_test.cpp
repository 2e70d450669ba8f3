#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "config/model_choices.h"
#include "engine/model_download.h"
#include "fake_ollama/fake_engine.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace quellor::engine {
namespace {

using namespace std::chrono_literals;
using quellor::testing::LoopbackServer;
using quellor::testing::ScopedEnv;

std::string host_of(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

struct Collected {
    std::vector<ModelDownloadUpdate> updates;
    std::optional<std::string> error;
};

Collected pull(const std::string& model, std::chrono::milliseconds stall = 60s) {
    Collected out;
    ModelDownloadOptions options;
    options.model = model;
    options.stall_time = stall;
    out.error = ModelDownload::run(options,
                                   [&](const ModelDownloadUpdate& u) { out.updates.push_back(u); });
    return out;
}

TEST(ModelDownload, ProgressThenSuccessAgainstTheEngine) {
    fakes::FakeEngine engine;
    engine.start();
    fakes::PullScript script;
    script.total_bytes = 4ull * 1073741824;
    script.steps = 4;
    engine.set_pull(script);
    ScopedEnv host("OLLAMA_HOST", host_of(engine.port()));
    const std::string tag = config::find_model_choice("balanced_alt")->model;

    const Collected got = pull(tag);
    EXPECT_EQ(got.error, std::nullopt);
    ASSERT_EQ(engine.pull_requests().size(), 1u);
    EXPECT_EQ(engine.pull_requests()[0]["model"], tag);
    EXPECT_EQ(engine.pull_requests()[0]["stream"], true);
    ASSERT_GE(got.updates.size(), 6u);
    EXPECT_EQ(got.updates.front().status, "pulling manifest");
    EXPECT_FALSE(got.updates.front().percent.has_value());
    EXPECT_TRUE(got.updates.front().detail.empty());
    std::vector<double> percents;
    for (const auto& u : got.updates) {
        if (u.percent) {
            percents.push_back(*u.percent);
        }
    }
    // The first layer line has a total but no `completed` yet: status only.
    EXPECT_EQ(percents, (std::vector<double>{25, 50, 75, 100}));
    const auto last_bytes = std::find_if(got.updates.rbegin(), got.updates.rend(),
                                         [](const auto& u) { return u.percent.has_value(); });
    EXPECT_EQ(last_bytes->detail.substr(0, 15), "4.0 GB / 4.0 GB");
    EXPECT_EQ(got.updates.back().status, "writing manifest");
    EXPECT_TRUE(engine.installed().size() == 1 && engine.installed()[0] == tag);
}

TEST(ModelDownload, AnErrorLineInsideTheStreamIsAFailure) {
    fakes::FakeEngine engine;
    engine.start();
    const std::string tag = config::find_model_choice("balanced_alt")->model;
    fakes::PullScript script;
    script.error_text = "pull model manifest: file does not exist (" + tag + ")";
    engine.set_pull(script);
    ScopedEnv host("OLLAMA_HOST", host_of(engine.port()));

    const Collected got = pull(tag);
    ASSERT_TRUE(got.error.has_value());
    // Model tags never reach the screen.
    EXPECT_EQ(*got.error, "pull model manifest: file does not exist (Cydonia v4.3 24B)");
    EXPECT_TRUE(engine.installed().empty());
}

TEST(ModelDownload, LinesWithoutTotalChangeOnlyTheStatus) {
    fakes::FakeEngine engine;
    engine.start();
    fakes::PullScript script;
    script.total_bytes = 0;  // the engine leaves out zero counts
    engine.set_pull(script);
    ScopedEnv host("OLLAMA_HOST", host_of(engine.port()));
    const Collected got = pull("some:tag");
    EXPECT_EQ(got.error, std::nullopt);
    ASSERT_FALSE(got.updates.empty());
    for (const auto& u : got.updates) {
        EXPECT_FALSE(u.percent.has_value()) << u.status;
        EXPECT_TRUE(u.detail.empty()) << u.status;
    }
}

TEST(ModelDownload, NoByteForTheStallTimeIsAStall) {
    fakes::FakeEngine engine;
    engine.start();
    fakes::PullScript script;
    script.delay_between = 120s;  // cut short when the engine stops
    engine.set_pull(script);
    ScopedEnv host("OLLAMA_HOST", host_of(engine.port()));
    const Collected got = pull("some:tag", 300ms);
    EXPECT_EQ(got.error, stalled_download_message(300ms));
    EXPECT_NE(got.error->find("stalled"), std::string::npos);
}

TEST(ModelDownload, SilenceAfterTheLastByteHasItsOwnLimit) {
    struct Case {
        const char* what;
        std::chrono::milliseconds after_transfer;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"the engine hashes the file longer than the stall time", 60s, std::nullopt},
        {"the engine stays silent past its own limit", 400ms, stalled_download_message(400ms)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::FakeEngine engine;
        engine.start();
        fakes::PullScript script;
        script.verify_delay = 1500ms;
        engine.set_pull(script);
        ScopedEnv host("OLLAMA_HOST", host_of(engine.port()));
        Collected got;
        ModelDownloadOptions options;
        options.model = "some:tag";
        options.stall_time = 200ms;
        options.after_transfer_time = c.after_transfer;
        got.error = ModelDownload::run(
            options, [&](const ModelDownloadUpdate& u) { got.updates.push_back(u); });
        EXPECT_EQ(got.error, c.error);
        ASSERT_FALSE(got.updates.empty());
        EXPECT_EQ(got.updates.back().status,
                  c.error ? "verifying sha256 digest" : "writing manifest");
    }
}

TEST(ModelDownload, UnreachableEngineFails) {
    fakes::FakeEngine engine;
    const int port = engine.start();
    engine.stop();
    ScopedEnv host("OLLAMA_HOST", host_of(port));
    const Collected got = pull("some:tag");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(got.updates.empty());
}

// Answers scripted by the test, for shapes the fake engine does not produce.
struct StreamCase {
    const char* what;
    int status;
    std::string body;
    std::optional<std::string> error;  // none: success
    std::vector<std::string> statuses;
};

TEST(PullStreamReader, ToleratesWrongTypesAndRefusesBrokenStreams) {
    const std::string long_line = "{\"status\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}\n";
    const std::vector<StreamCase> cases = {
        {"wrong field types are ignored",
         200,
         "{\"status\":5,\"total\":\"10\",\"completed\":3}\n[1,2]\n\n"
         "{\"status\":\"pulling a\",\"total\":-4,\"completed\":1}\n{\"status\":\"success\"}\n",
         std::nullopt,
         {"Downloading...", "pulling a"}},
        {"error after progress",
         200,
         "{\"status\":\"pulling a\",\"total\":10,\"completed\":5}\n{\"error\":\"disk full\"}\n",
         "disk full",
         {"pulling a"}},
        {"error that is not a text",
         200,
         "{\"error\":{\"code\":7}}\n",
         "The local AI engine reported an error.",
         {}},
        {"line that is not JSON",
         200,
         "{\"status\":\"pulling manifest\"}\nnot json\n",
         "The local AI engine sent an answer that could not be read.",
         {"pulling manifest"}},
        {"ends without success",
         200,
         "{\"status\":\"pulling manifest\"}\n",
         "The download ended before it was complete.",
         {"pulling manifest"}},
        {"error status with an engine message",
         500,
         "{\"error\":\"out of space\"}",
         "out of space",
         {}},
        {"error status without a body",
         503,
         "",
         "HTTP 503 (Service Unavailable) from the local AI engine.",
         {}},
        {"line longer than the cap",
         200,
         long_line,
         "A line of the answer was longer than allowed.",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer srv;
        srv.server().Post("/api/pull", [&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/x-ndjson");
        });
        srv.start();
        ScopedEnv host("OLLAMA_HOST", host_of(srv.port()));
        const Collected got = pull("m");
        EXPECT_EQ(got.error, c.error);
        std::vector<std::string> statuses;
        for (const auto& u : got.updates) {
            statuses.push_back(u.status);
        }
        EXPECT_EQ(statuses, c.statuses);
    }
}

TEST(TransferRate, SpeedAndTimeLeftFromRecentSamples) {
    using Clock = TransferRate::Clock;
    const Clock::time_point t0{};
    TransferRate rate(10s);
    rate.add(0, t0);
    EXPECT_FALSE(rate.bytes_per_second().has_value());
    rate.add(500, t0 + 500ms);
    EXPECT_FALSE(rate.bytes_per_second().has_value());  // under a second says nothing
    rate.add(2'000, t0 + 2s);
    EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 1'000.0);
    EXPECT_EQ(rate.time_left(10'000), 8s);
    // Old samples leave the window: the speed follows the recent rate.
    rate.add(2'000 + 20'000, t0 + 12s);
    rate.add(2'000 + 40'000, t0 + 22s);
    EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 2'000.0);
    // A new layer counts from zero again.
    rate.add(100, t0 + 23s);
    EXPECT_FALSE(rate.bytes_per_second().has_value());
}

TEST(TransferRate, DetailText) {
    using Clock = TransferRate::Clock;
    const Clock::time_point t0{};
    TransferRate rate;
    const std::uint64_t gib = 1073741824;
    EXPECT_EQ(pull_detail_text(gib / 2, 14 * gib + gib * 4 / 10, rate), "0.5 GB / 14.4 GB");
    rate.add(0, t0);
    rate.add(10 * 1048576, t0 + 2s);
    EXPECT_EQ(pull_detail_text(10 * 1048576, 10 * 1048576 + 5 * 60 * 5 * 1048576, rate),
              "0.0 GB / 1.5 GB  \u2022  5.0 MB/s  \u2022  about 5 min left");
}

TEST(ModelDownload, CancelStopsTheWorkerWithoutAFinalCallback) {
    fakes::FakeEngine engine;
    engine.start();
    fakes::PullScript script;
    script.delay_between = 120s;
    engine.set_pull(script);
    ScopedEnv host("OLLAMA_HOST", host_of(engine.port()));
    std::atomic<int> updates{0};
    std::atomic<bool> finished{false};
    ModelDownloadOptions options;
    options.model = "some:tag";
    auto download = ModelDownload::start(
        options, [&](const ModelDownloadUpdate&) { ++updates; },
        [&](const std::optional<std::string>&) { finished = true; });
    ASSERT_TRUE(quellor::testing::wait_until([&] { return updates.load() >= 1; }));
    std::weak_ptr<ModelDownload> alive = download;
    download->cancel();
    download.reset();
    ASSERT_TRUE(quellor::testing::wait_until([&] { return alive.expired(); }));
    EXPECT_FALSE(finished.load());
}

}  // namespace
}  // namespace quellor::engine
