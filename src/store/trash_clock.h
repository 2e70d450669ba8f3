#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quellor::store {

// The most the trash's own time moves on between two starts. A longer gap by the wall clock (a
// clock set ahead, or one corrected after running behind) counts as this much, so no single
// start can age the trash past its keep time.
inline constexpr std::chrono::hours TRASH_MAX_GAP_BETWEEN_STARTS{48};

// Time as the trash sees it, kept in a small file beside the trash: it moves on at each start
// by the wall-clock time since the previous start, never backwards and never by more than
// TRASH_MAX_GAP_BETWEEN_STARTS, and it marks each trashed item when a start first sees it (at
// the time the item was trashed, when that falls within the last gap). An item's age is how
// far this time has moved since its mark.
class TrashClock {
  public:
    // Reads the file; a missing or damaged one starts the count afresh.
    explicit TrashClock(std::filesystem::path file);

    // One start at `now`.
    void start(std::chrono::system_clock::time_point now);
    // Whether the item (a key unique within the trash) has been in the trash longer than
    // `keep`, both by its `deleted_at` (ISO-8601 UTC, never in the future) and by the trash's
    // own time. An item seen for the first time is marked now.
    bool expired(const std::string& key, const std::string& deleted_at,
                 std::chrono::system_clock::time_point now, std::chrono::seconds keep);
    // Forgets the marks of items no longer in the trash (keys starting with one of `listed`
    // and not in `present`) and writes the file. Throws config::FileError.
    void save(const std::set<std::string>& listed, const std::set<std::string>& present);

  private:
    std::filesystem::path file_;
    std::int64_t elapsed_seconds_ = 0;
    std::optional<std::int64_t> last_start_seconds_;  // by the wall clock, since the epoch
    std::int64_t last_gap_seconds_ = 0;               // how far this start moved the time
    std::map<std::string, std::int64_t> marks_;
};

}  // namespace quellor::store
