// The streamed line reader against the fake engine over loopback: a 100,000-fragment reply.
// Reports fragments per second (wall) and the reader's CPU time per fragment.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace

BENCHMARK_MAIN();
