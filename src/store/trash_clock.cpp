#include "store/trash_clock.h"

#include <algorithm>
#include <cstdio>

#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/json_format.h"

namespace quellor::store {

namespace fs = std::filesystem;
using config::Json;

namespace {
constexpr const char* kElapsedKey = "elapsed_seconds";
constexpr const char* kLastStartKey = "last_start_seconds";
constexpr const char* kMarksKey = "marks";
constexpr std::uintmax_t kMaxFileBytes = 16ull * 1024 * 1024;

std::int64_t epoch_seconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// Seconds since the epoch of an ISO-8601 UTC time as iso_timestamp writes it (the fraction
// left out); none for other text.
std::optional<std::int64_t> parse_utc_seconds(const std::string& text) {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                    &second) != 6) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{day}};
    if (!date.ok()) {
        return std::nullopt;
    }
    const auto at = std::chrono::sys_days{date} + std::chrono::hours{hour} +
                    std::chrono::minutes{minute} + std::chrono::seconds{second};
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

bool has_integer(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer();
}
}  // namespace

TrashClock::TrashClock(fs::path file) : file_(std::move(file)) {
    const auto text = config::read_file(file_, kMaxFileBytes);
    const Json stored = text ? config::parse_json_or_discarded(*text) : Json();
    if (!stored.is_object() || !has_integer(stored, kElapsedKey) ||
        !has_integer(stored, kLastStartKey)) {
        return;
    }
    elapsed_seconds_ = std::max<std::int64_t>(stored[kElapsedKey].get<std::int64_t>(), 0);
    last_start_seconds_ = stored[kLastStartKey].get<std::int64_t>();
    const auto marks = stored.find(kMarksKey);
    if (marks == stored.end() || !marks->is_object()) {
        return;
    }
    for (const auto& [key, value] : marks->items()) {
        if (value.is_number_integer()) {
            marks_[key] = std::min(value.get<std::int64_t>(), elapsed_seconds_);
        }
    }
}

void TrashClock::start(std::chrono::system_clock::time_point now) {
    const std::int64_t now_seconds = epoch_seconds(now);
    if (last_start_seconds_) {
        const std::int64_t max_gap =
            std::chrono::duration_cast<std::chrono::seconds>(TRASH_MAX_GAP_BETWEEN_STARTS).count();
        last_gap_seconds_ =
            std::clamp<std::int64_t>(now_seconds - *last_start_seconds_, 0, max_gap);
        elapsed_seconds_ += last_gap_seconds_;
    }
    // A clock set back counts from where it stands now.
    last_start_seconds_ = now_seconds;
}

bool TrashClock::expired(const std::string& key, const std::string& deleted_at,
                         std::chrono::system_clock::time_point now, std::chrono::seconds keep) {
    const auto [mark, first_seen] = marks_.try_emplace(key, elapsed_seconds_);
    if (first_seen) {
        // Trashed since the last start: aged from its trash time, as far as the last gap
        // allows (which a wrong clock cannot stretch).
        const auto trashed = parse_utc_seconds(deleted_at);
        if (trashed) {
            mark->second -=
                std::clamp<std::int64_t>(epoch_seconds(now) - *trashed, 0, last_gap_seconds_);
        }
    }
    const bool old_by_trash_time = elapsed_seconds_ - mark->second > keep.count();
    // A trash time in the future (stamped by a clock set ahead) is never old.
    const bool old_by_wall_clock = deleted_at < config::iso_timestamp(now - keep);
    return old_by_trash_time && old_by_wall_clock;
}

void TrashClock::save(const std::set<std::string>& listed, const std::set<std::string>& present) {
    std::erase_if(marks_, [&](const auto& mark) {
        const bool kind_listed = std::any_of(listed.begin(), listed.end(), [&](const auto& prefix) {
            return mark.first.rfind(prefix, 0) == 0;
        });
        return kind_listed && !present.contains(mark.first);
    });
    Json out = Json::object();
    out[kElapsedKey] = elapsed_seconds_;
    out[kLastStartKey] = last_start_seconds_.value_or(0);
    Json marks = Json::object();
    for (const auto& [key, value] : marks_) {
        marks[key] = value;
    }
    out[kMarksKey] = std::move(marks);
    config::write_file_atomically(file_, config::dump_record_json(out));
}

}  // namespace quellor::store
