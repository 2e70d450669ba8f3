#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quellor::config {

// The wall clock every time-dependent rule reads; tests replace it instead of sleeping.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point now();
void set_clock_for_testing(WallClock clock);  // an empty function restores the real clock

// ISO-8601 UTC with "+00:00" and microseconds, the fraction left out when zero.
std::string iso_timestamp(std::chrono::system_clock::time_point at);
std::string utc_now_text();

}  // namespace quellor::config
