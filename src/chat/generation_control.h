#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/reply_figures.h"
#include "config/json_format.h"
#include "net/http_client.h"

namespace quellor::chat {

using config::Json;

enum class GenerationEventKind {
    speaker,
    token,
    done,
    error,
    draft_token,
    draft_done,
    draft_error
};
std::string_view event_kind_name(GenerationEventKind kind);

enum class GenerationMode { chat, user_draft };

// What a worker reports to the UI thread. `text` carries fragments, drafts and error messages;
// `value` the speaker mapping of `speaker` and the stored reply of `done`.
struct GenerationEvent {
    std::uint64_t generation_id = 0;
    GenerationEventKind kind = GenerationEventKind::token;
    std::string text;
    Json value;
    // `done` of a chat reply: how the engine says it went.
    std::optional<ReplyFigures> figures{};
};

// The thread-safe FIFO between generation workers and the UI thread's pump.
class GenerationEventQueue {
  public:
    void push(GenerationEvent event);
    // Takes up to `max_events` without waiting.
    std::vector<GenerationEvent> take(std::size_t max_events);
    bool empty() const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::deque<GenerationEvent> events_;
};

// How many events one pump run applies, and when the next run follows.
inline constexpr std::size_t OUTPUT_QUEUE_BATCH = 256;
inline constexpr std::chrono::milliseconds DEFAULT_OUTPUT_PUMP_DELAY{50};
std::chrono::milliseconds output_pump_interval(bool events_remaining, bool generating);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The one active generation, shared by the UI thread and the workers. Every field is guarded
// by `_generation_lock`; workers hold this object through shared ownership, so it outlives
// the UI side.
class GenerationControl {
  public:
    struct Launch {
        std::uint64_t generation_id;
        CancelFlag cancel_event;
    };
    struct Stopped {
        CancelFlag cancel_event;
        std::shared_ptr<net::HttpStream> response;
        std::optional<GenerationMode> mode;
    };

    // Makes a new generation the active one (the previous one becomes inactive).
    Launch begin(GenerationMode mode);
    // Sets the active cancel flag and empties the active fields; the caller closes the
    // returned response outside the lock.
    Stopped stop_active();
    bool _release_generation(std::uint64_t generation_id);
    bool _generation_is_active(std::uint64_t generation_id, const CancelFlag& cancel_event) const;
    bool is_active_id(std::uint64_t generation_id) const;
    std::optional<GenerationMode> active_mode() const;
    bool _track_generation_response(std::uint64_t generation_id, const CancelFlag& cancel_event,
                                    const std::shared_ptr<net::HttpStream>& response);
    void _clear_generation_response(std::uint64_t generation_id,
                                    const std::shared_ptr<net::HttpStream>& response);
    bool _queue_generation_event(std::uint64_t generation_id, const CancelFlag& cancel_event,
                                 GenerationEvent event);

    GenerationEventQueue output_queue;
    mutable std::mutex _generation_lock;

  private:
    friend class GenerationTicket;
    bool active_locked(std::uint64_t generation_id, const CancelFlag& cancel_event) const;
    void clear_active_locked();

    std::uint64_t _generation_serial = 0;
    std::optional<std::uint64_t> _active_generation_id;
    CancelFlag _generation_cancel_event;
    std::shared_ptr<net::HttpStream> _active_generation_response;
    std::optional<GenerationMode> _active_generation_mode;
};

// One generation as its worker sees it: its id, its cancel flag and the shared control.
class GenerationTicket {
  public:
    GenerationTicket(std::shared_ptr<GenerationControl> control, std::uint64_t generation_id,
                     CancelFlag cancel_event)
        : control_(std::move(control)),
          generation_id_(generation_id),
          cancel_event_(std::move(cancel_event)) {}

    std::uint64_t generation_id() const { return generation_id_; }
    bool cancel_requested() const { return cancel_event_->load(); }
    bool active() const;
    bool track(const std::shared_ptr<net::HttpStream>& response) const;
    void clear(const std::shared_ptr<net::HttpStream>& response) const;
    bool post(GenerationEventKind kind, std::string text = {}, Json value = {}) const;

    // Runs `store` and then posts the event produced by it, all under the lock and only while
    // the generation is active, so a stop either comes before both or after both. Returns
    // false when the generation was inactive (nothing ran).
    template <typename StoreThenEvent>
    bool store_and_post(StoreThenEvent&& store) const {
        std::lock_guard lock(control_->_generation_lock);
        if (!control_->active_locked(generation_id_, cancel_event_)) {
            return false;
        }
        GenerationEvent event = store();
        event.generation_id = generation_id_;
        control_->output_queue.push(std::move(event));
        return true;
    }

  private:
    std::shared_ptr<GenerationControl> control_;
    std::uint64_t generation_id_;
    CancelFlag cancel_event_;
};

}  // namespace quellor::chat
