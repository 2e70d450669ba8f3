#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "config/worker_pool.h"

namespace quellor::config {
namespace {

// Holds workers until released, so the test decides when their work ends.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool wait_for_waiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ == count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// The program's end waits for running work and what it owns, and drops work not yet started:
// nothing of a worker outlives the return from main. (The pool is the process's own, so the
// whole lifetime is one test.)
TEST(WorkerPool, TheEndWaitsForRunningWorkAndDropsTheRest) {
    Gate gate;
    std::atomic<int> finished{0};
    std::atomic<bool> queued_ran{false};
    auto owned = std::make_shared<int>(0);
    for (std::size_t i = 0; i < MAX_WORKERS; ++i) {
        start_worker([&gate, &finished, owned] {
            gate.wait();
            ++finished;
        });
    }
    ASSERT_TRUE(gate.wait_for_waiting(static_cast<int>(MAX_WORKERS)));
    start_worker([&queued_ran] { queued_ran = true; });  // every worker is busy: it waits

    EXPECT_FALSE(finish_workers(std::chrono::milliseconds(20))) << "work still runs";
    gate.open();
    ASSERT_TRUE(finish_workers(std::chrono::seconds(30)));
    EXPECT_EQ(finished.load(), static_cast<int>(MAX_WORKERS));
    EXPECT_FALSE(queued_ran.load()) << "work not yet started is dropped at the end";
    EXPECT_EQ(owned.use_count(), 1) << "what the work owned went with it";

    start_worker([&queued_ran] { queued_ran = true; });  // after the end: nobody takes it
    EXPECT_TRUE(finish_workers(std::chrono::seconds(1)));
    EXPECT_FALSE(queued_ran.load());
}

}  // namespace
}  // namespace quellor::config
