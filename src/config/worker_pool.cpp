#include "config/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quellor::config {

namespace {

class WorkerPool {
  public:
    void start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return;
        }
        queue_.push_back(std::move(work));
        wake_.notify_one();
        // A thread that is about to wait again counts as idle: it takes the work next.
        if (queue_.size() > idle_ && threads_.size() < MAX_WORKERS) {
            threads_.emplace_back([this] { serve(); });
        }
    }

    bool finish(std::chrono::milliseconds limit) {
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(mutex_);
            closing_ = true;
            queue_.clear();
            wake_.notify_all();
            if (!all_done_.wait_for(lock, limit, [this] { return busy_ == 0; })) {
                return false;
            }
            threads.swap(threads_);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return true;
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) {
                return;  // closing
            }
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            work();
            work = nullptr;  // what the work owned goes before the pool counts it done
            lock.lock();
            if (--busy_ == 0) {
                all_done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;
    bool closing_ = false;
};

// Never destroyed: a worker still running after finish_workers() gave up must not find it gone.
WorkerPool& pool() {
    static auto* const instance = new WorkerPool();
    return *instance;
}

}  // namespace

void start_worker(std::function<void()> work) {
    pool().start(std::move(work));
}

bool finish_workers(std::chrono::milliseconds limit) {
    return pool().finish(limit);
}

}  // namespace quellor::config
