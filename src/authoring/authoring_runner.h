#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authoring/character_builder.h"

namespace quellor::authoring {

// Runs character builds and refinements on worker threads, one thread per job. Results come
// back through the callbacks, called on the worker thread (the UI wraps them in queued calls).
// Failures arrive as display text with model tags replaced. The destructor cancels the open
// engine requests and joins every worker, so nothing outlives the runner. Methods are for one
// owning thread; the workers share only the cancel state.
class AuthoringRunner {
  public:
    using OnCharacter = std::function<void(const CharacterRecord&)>;
    using OnFailure = std::function<void(const std::string&)>;

    explicit AuthoringRunner(store::CharacterStore store);
    ~AuthoringRunner();
    AuthoringRunner(const AuthoringRunner&) = delete;
    AuthoringRunner& operator=(const AuthoringRunner&) = delete;

    // Builds and saves a new character from `brief`. The brief must be valid (validate_brief).
    void start_build(CharacterBrief brief, std::string model, OnCharacter on_saved,
                     OnFailure on_failed);
    // Refines a stored character. When it is gone by the time the worker looks, neither
    // callback runs.
    void start_refine(std::string character_id, std::string instruction, std::string model,
                      OnCharacter on_saved, OnFailure on_failed);

    // Breaks every open request and every later one: for an owner that is going away.
    // Cancelled jobs report nothing.
    void cancel_all();
    // Workers that have not finished yet.
    std::size_t running() const;

  private:
    // What a worker shares with the runner: the open request, so it can be broken.
    struct Cancel {
        std::mutex mutex;
        std::vector<std::weak_ptr<net::HttpStream>> open;
        bool cancelled = false;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    using Job = std::function<std::optional<CharacterRecord>(const OnRequestOpen&)>;
    void launch(Job job, OnCharacter on_saved, OnFailure on_failed);
    void reap_finished_workers();

    store::CharacterStore store_;
    std::shared_ptr<Cancel> cancel_ = std::make_shared<Cancel>();
    std::vector<Worker> workers_;
};

}  // namespace quellor::authoring
