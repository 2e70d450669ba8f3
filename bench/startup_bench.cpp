// Cold start of the app to its first painted start screen, offscreen: the wall time of a whole
// process (quellor-startup-probe) from launch to exit at that first paint. Goal: median <= 150 ms.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path probe_path() {
    if (const char* given = std::getenv("QUELLOR_STARTUP_PROBE")) {
        return given;
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "tools" / "screenshots" / "quellor-startup-probe";
}

bool run_probe(const fs::path& probe) {
    pid_t pid = 0;
    const std::string program = probe.string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // The probe's own stage timings would clutter the report.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ColdStartToFirstPaint(benchmark::State& state) {
    const fs::path probe = probe_path();
    if (!fs::exists(probe)) {
        state.SkipWithError(("probe not built: " + probe.string()).c_str());
        return;
    }
    quellor::testing::TempAppData data;
    // The engine answers slowly, so the start screen is what gets painted first.
    quellor::fakes::FakeEngine engine;
    engine.set_version_delay(std::chrono::milliseconds(1500));
    engine.start();
    quellor::testing::ScopedEnv host("OLLAMA_HOST", engine.base_url());
    quellor::testing::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!run_probe(probe)) {
            state.SkipWithError("the probe failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    engine.stop();
}

BENCHMARK(BM_ColdStartToFirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
