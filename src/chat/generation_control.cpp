#include "chat/generation_control.h"

#include <algorithm>

namespace quellor::chat {

std::string_view event_kind_name(GenerationEventKind kind) {
    switch (kind) {
        case GenerationEventKind::speaker:
            return "speaker";
        case GenerationEventKind::token:
            return "token";
        case GenerationEventKind::done:
            return "done";
        case GenerationEventKind::error:
            return "error";
        case GenerationEventKind::draft_token:
            return "draft_token";
        case GenerationEventKind::draft_done:
            return "draft_done";
        case GenerationEventKind::draft_error:
            return "draft_error";
    }
    return "unknown";
}

void GenerationEventQueue::push(GenerationEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<GenerationEvent> GenerationEventQueue::take(std::size_t max_events) {
    std::vector<GenerationEvent> batch;
    std::lock_guard lock(mutex_);
    const std::size_t count = std::min(max_events, events_.size());
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(events_.front()));
        events_.pop_front();
    }
    return batch;
}

bool GenerationEventQueue::empty() const {
    std::lock_guard lock(mutex_);
    return events_.empty();
}

std::size_t GenerationEventQueue::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::chrono::milliseconds output_pump_interval(bool events_remaining, bool generating) {
    using std::chrono::milliseconds;
    if (events_remaining) {
        return milliseconds(0);
    }
    return generating ? milliseconds(25) : milliseconds(100);
}

GenerationControl::Launch GenerationControl::begin(GenerationMode mode) {
    std::lock_guard lock(_generation_lock);
    ++_generation_serial;
    _active_generation_id = _generation_serial;
    _generation_cancel_event = std::make_shared<std::atomic<bool>>(false);
    _active_generation_response.reset();
    _active_generation_mode = mode;
    return Launch{_generation_serial, _generation_cancel_event};
}

GenerationControl::Stopped GenerationControl::stop_active() {
    std::lock_guard lock(_generation_lock);
    Stopped stopped{std::move(_generation_cancel_event), std::move(_active_generation_response),
                    _active_generation_mode};
    if (stopped.cancel_event) {
        stopped.cancel_event->store(true);
    }
    clear_active_locked();
    return stopped;
}

bool GenerationControl::_release_generation(std::uint64_t generation_id) {
    std::lock_guard lock(_generation_lock);
    if (_active_generation_id != generation_id) {
        return false;
    }
    clear_active_locked();
    return true;
}

void GenerationControl::clear_active_locked() {
    _active_generation_id.reset();
    _generation_cancel_event.reset();
    _active_generation_response.reset();
    _active_generation_mode.reset();
}

bool GenerationControl::active_locked(std::uint64_t generation_id,
                                      const CancelFlag& cancel_event) const {
    return _active_generation_id == generation_id && cancel_event &&
           _generation_cancel_event == cancel_event && !cancel_event->load();
}

bool GenerationControl::_generation_is_active(std::uint64_t generation_id,
                                              const CancelFlag& cancel_event) const {
    std::lock_guard lock(_generation_lock);
    return active_locked(generation_id, cancel_event);
}

bool GenerationControl::is_active_id(std::uint64_t generation_id) const {
    std::lock_guard lock(_generation_lock);
    return _active_generation_id == generation_id;
}

std::optional<GenerationMode> GenerationControl::active_mode() const {
    std::lock_guard lock(_generation_lock);
    return _active_generation_mode;
}

bool GenerationControl::_track_generation_response(
    std::uint64_t generation_id, const CancelFlag& cancel_event,
    const std::shared_ptr<net::HttpStream>& response) {
    {
        std::lock_guard lock(_generation_lock);
        if (active_locked(generation_id, cancel_event)) {
            _active_generation_response = response;
            return true;
        }
    }
    if (response) {
        response->cancel();
    }
    return false;
}

void GenerationControl::_clear_generation_response(
    std::uint64_t generation_id, const std::shared_ptr<net::HttpStream>& response) {
    std::lock_guard lock(_generation_lock);
    if (_active_generation_id == generation_id && _active_generation_response == response) {
        _active_generation_response.reset();
    }
}

bool GenerationControl::_queue_generation_event(std::uint64_t generation_id,
                                                const CancelFlag& cancel_event,
                                                GenerationEvent event) {
    std::lock_guard lock(_generation_lock);
    if (!active_locked(generation_id, cancel_event)) {
        return false;
    }
    event.generation_id = generation_id;
    output_queue.push(std::move(event));
    return true;
}

bool GenerationTicket::active() const {
    return control_->_generation_is_active(generation_id_, cancel_event_);
}

bool GenerationTicket::track(const std::shared_ptr<net::HttpStream>& response) const {
    return control_->_track_generation_response(generation_id_, cancel_event_, response);
}

void GenerationTicket::clear(const std::shared_ptr<net::HttpStream>& response) const {
    control_->_clear_generation_response(generation_id_, response);
}

bool GenerationTicket::post(GenerationEventKind kind, std::string text, Json value) const {
    return control_->_queue_generation_event(
        generation_id_, cancel_event_,
        GenerationEvent{generation_id_, kind, std::move(text), std::move(value)});
}

}  // namespace quellor::chat
