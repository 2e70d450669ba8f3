/*
 * Gives the current time from a replaceable source and formats time points as UTC text. One
 * process-wide override, guarded by a mutex, is consulted by now and so also shapes utc_now_text.
 */
#include "config/clock.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace quellor::config {

namespace {
std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
WallClock& clock_override() {
    static WallClock c;
    return c;
}
}  // namespace

std::chrono::system_clock::time_point now() {
    WallClock clock;
    {
        // The function is copied under the lock and called after its release, so a replacement
        // clock may call back into this code without deadlocking.
        std::lock_guard lock(clock_mutex());
        clock = clock_override();
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

void set_clock_for_testing(WallClock clock) {
    std::lock_guard lock(clock_mutex());
    clock_override() = std::move(clock);
}

std::string iso_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto micros = time_point_cast<microseconds>(at);
    auto secs = time_point_cast<seconds>(micros);
    // The cast truncates toward zero, which rounds times before 1970 up. For -0.5 s it gives 0,
    // and stepping back to -1 s leaves a fraction of +500000 microseconds.
    if (secs > micros) {
        secs -= seconds(1);
    }
    const auto fraction = (micros - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf);
    if (fraction != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
        out += buf;
    }
    out += "+00:00";
    return out;
}

std::string utc_now_text() {
    return iso_timestamp(now());
}

}  // namespace quellor::config
