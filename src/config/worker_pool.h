#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// The one pool every background worker of the program runs on. The program waits for it before
// it returns from main, so no worker is still running while static objects are destroyed.
namespace quellor::config {

// The most workers that run at once; more work waits its turn.
inline constexpr std::size_t MAX_WORKERS = 16;

// Runs `work` on a pool thread. `work` must not throw. After finish_workers() started, new work
// is dropped: nobody is left to take its result. Any thread.
void start_worker(std::function<void()> work);

// Drops the work not yet started and waits up to `limit` for the work that runs; true when every
// worker ended (and its thread was joined), false when some still runs after the limit.
bool finish_workers(std::chrono::milliseconds limit);

}  // namespace quellor::config
