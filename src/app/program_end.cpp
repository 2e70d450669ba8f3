#include "app/program_end.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/worker_pool.h"

namespace quellor::app {

namespace {

// Longer than an engine or service call at exit rarely lasts: each has its own time limit.
constexpr std::chrono::seconds kWorkerExitWait{5};

}  // namespace

int end_program(int exit_code) {
    if (!config::finish_workers(kWorkerExitWait)) {
        std::fflush(nullptr);
        std::quick_exit(exit_code);
    }
    return exit_code;
}

}  // namespace quellor::app
