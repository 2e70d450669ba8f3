#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quellor::platform {

// The first executable named `name` on the search path (PATH; with PATHEXT on Windows).
std::optional<std::filesystem::path> find_executable(const std::string& name);

// Starts a program as an independent process that outlives us: no console window, standard
// input and output discarded, never waited for. False when it could not be started.
bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    unsigned long creation_flags);

// What a program that was run to its end (or to its time limit) left behind.
struct ProcessResult {
    bool started = false;    // false when the program could not be started at all
    bool timed_out = false;  // stopped by force at the time limit
    int exit_code = -1;      // meaningful when started and not timed out
    std::string output;      // standard output (when captured), at most 1 MiB
};

// Runs a program directly (never through a shell) and waits for it: standard input empty,
// standard error discarded, standard output captured when `capture_output` is true. With a time
// limit, the program and everything it started are stopped once the limit passes.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> time_limit,
                          unsigned long creation_flags, bool capture_output = true);

}  // namespace quellor::platform
