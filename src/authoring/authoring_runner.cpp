#include "authoring/authoring_runner.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "authoring/character_refiner.h"
#include "config/atomic_file.h"
#include "config/model_choices.h"
#include "store/store_error.h"

namespace quellor::authoring {

namespace {
// The text a failure shows, whatever threw it; library internals never reach the user.
std::string failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const engine::EngineError& e) {
        return e.what();
    } catch (const AuthoringError& e) {
        return e.what();
    } catch (const store::StoreError& e) {
        return e.what();
    } catch (const config::FileError& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return "Not enough memory for the answer.";
    } catch (...) {
        return "An unexpected error occurred.";
    }
}
}  // namespace

AuthoringRunner::AuthoringRunner(store::CharacterStore store) : store_(std::move(store)) {}

AuthoringRunner::~AuthoringRunner() {
    cancel_all();
    for (Worker& worker : workers_) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
}

void AuthoringRunner::start_build(CharacterBrief brief, std::string model, OnCharacter on_saved,
                                  OnFailure on_failed) {
    launch(
        [store = store_, brief = std::move(brief),
         model = std::move(model)](const OnRequestOpen& on_open) -> std::optional<CharacterRecord> {
            return build_character_definition(store, brief, model, on_open);
        },
        std::move(on_saved), std::move(on_failed));
}

void AuthoringRunner::start_refine(std::string character_id, std::string instruction,
                                   std::string model, OnCharacter on_saved, OnFailure on_failed) {
    launch(
        [store = store_, character_id = std::move(character_id),
         instruction = std::move(instruction),
         model = std::move(model)](const OnRequestOpen& on_open) {
            return refine_character_definition(store, character_id, instruction, model, on_open);
        },
        std::move(on_saved), std::move(on_failed));
}

void AuthoringRunner::launch(Job job, OnCharacter on_saved, OnFailure on_failed) {
    reap_finished_workers();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([cancel = cancel_, job = std::move(job), on_saved = std::move(on_saved),
                        on_failed = std::move(on_failed), finished] {
        const OnRequestOpen on_open = [&cancel](std::shared_ptr<net::HttpStream> stream) {
            std::lock_guard lock(cancel->mutex);
            if (cancel->cancelled) {
                stream->cancel();
                return;
            }
            std::erase_if(cancel->open, [](const auto& weak) { return weak.expired(); });
            cancel->open.push_back(stream);
        };
        std::optional<CharacterRecord> saved;
        std::optional<std::string> failure;
        try {
            saved = job(on_open);
        } catch (...) {
            failure = config::sanitize_model_display_text(failure_text(std::current_exception()));
        }
        bool cancelled = false;
        {
            std::lock_guard lock(cancel->mutex);
            cancelled = cancel->cancelled;
        }
        try {
            if (cancelled) {
                // The owner is going away: nobody is left to tell.
            } else if (failure && on_failed) {
                on_failed(*failure);
            } else if (saved && on_saved) {
                on_saved(*saved);
            }
        } catch (...) {
            // A callback failure has nowhere to go; the job is over either way.
        }
        finished->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(finished)});
}

void AuthoringRunner::cancel_all() {
    std::vector<std::shared_ptr<net::HttpStream>> open;
    {
        std::lock_guard lock(cancel_->mutex);
        cancel_->cancelled = true;
        for (const auto& weak : cancel_->open) {
            if (auto stream = weak.lock()) {
                open.push_back(std::move(stream));
            }
        }
        cancel_->open.clear();
    }
    for (const auto& stream : open) {
        stream->cancel();
    }
}

std::size_t AuthoringRunner::running() const {
    return static_cast<std::size_t>(std::count_if(
        workers_.begin(), workers_.end(), [](const Worker& w) { return !w.finished->load(); }));
}

void AuthoringRunner::reap_finished_workers() {
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.finished->load()) {
            return false;
        }
        worker.thread.join();
        return true;
    });
}

}  // namespace quellor::authoring
