// The streamed line reader against the fake engine over loopback: a 100,000-fragment reply.
// Reports fragments per second (wall) and the reader's CPU time per fragment.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include <httplib.h>

#include <thread>

#include "engine/ollama_client.h"
#include "fake_ollama/fake_engine.h"

namespace {

using namespace quellor;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_StreamedReply100k(benchmark::State& state) {
    constexpr int kFragments = 100'000;
    fakes::FakeEngine engine;
    engine.start();
    engine.set_installed({"bench:model"});
    setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(engine.port())).c_str(), 1);
    fakes::ChatScript script;
    script.fragments.clear();
    for (int i = 0; i < kFragments; ++i) {
        script.fragments.push_back(i % 7 == 0 ? " wörd" : " word");
    }
    script.split_writes = false;
    engine.set_default_chat(script);

    engine::ChatRequest request;
    request.model = "bench:model";
    request.messages = config::Json::array({{{"role", "user"}, {"content", "go"}}});
    double reader_cpu = 0;
    std::int64_t fragments = 0;
    for (auto _ : state) {
        const double cpu_before = thread_cpu_seconds();
        engine::ChatStreamReader reader(engine::open_chat_stream(request));
        int count = 0;
        while (auto fragment = reader.next_fragment()) {
            benchmark::DoNotOptimize(fragment->data());
            ++count;
        }
        reader_cpu += thread_cpu_seconds() - cpu_before;
        fragments += count;
        if (count != kFragments) {
            state.SkipWithError("fragments lost");
            break;
        }
    }
    state.SetItemsProcessed(fragments);
    state.counters["fragments_per_s"] =
        benchmark::Counter(static_cast<double>(fragments), benchmark::Counter::kIsRate);
    state.counters["reader_cpu_ns_per_fragment"] =
        fragments == 0 ? 0 : reader_cpu * 1e9 / static_cast<double>(fragments);
}
BENCHMARK(BM_StreamedReply100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same reply served pre-rendered in large writes, so the server is never the bottleneck
// and the figure is the client's own ceiling.
void BM_PrerenderedReply100k(benchmark::State& state) {
    constexpr int kFragments = 100'000;
    std::string body;
    for (int i = 0; i < kFragments; ++i) {
        body += R"({"model":"bench:model","created_at":"2025-10-26T17:15:24.097767Z",)"
                R"("message":{"role":"assistant","content":" word"},"done":false})"
                "\n";
    }
    body += R"({"model":"bench:model","message":{"role":"assistant","content":""},)"
            R"("done":true,"done_reason":"stop"})"
            "\n";
    httplib::Server server;
    server.Post("/api/chat", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/x-ndjson", [&body](size_t, httplib::DataSink& sink) {
                for (std::size_t at = 0; at < body.size(); at += 65536) {
                    sink.write(body.data() + at, std::min<std::size_t>(65536, body.size() - at));
                }
                sink.done();
                return true;
            });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&server] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::yield();
    }
    setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);

    engine::ChatRequest request;
    request.model = "bench:model";
    double reader_cpu = 0;
    std::int64_t fragments = 0;
    for (auto _ : state) {
        const double cpu_before = thread_cpu_seconds();
        engine::ChatStreamReader reader(engine::open_chat_stream(request));
        while (auto fragment = reader.next_fragment()) {
            benchmark::DoNotOptimize(fragment->data());
            ++fragments;
        }
        reader_cpu += thread_cpu_seconds() - cpu_before;
    }
    server.stop();
    listener.join();
    state.SetItemsProcessed(fragments);
    state.counters["fragments_per_s"] =
        benchmark::Counter(static_cast<double>(fragments), benchmark::Counter::kIsRate);
    state.counters["reader_cpu_ns_per_fragment"] =
        fragments == 0 ? 0 : reader_cpu * 1e9 / static_cast<double>(fragments);
}
BENCHMARK(BM_PrerenderedReply100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
