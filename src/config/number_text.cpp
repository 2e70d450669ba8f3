#include "config/number_text.h"

#include <charconv>
#include <cmath>

namespace quellor::config {

std::string fixed_decimals(double value, int decimals) {
    if (!std::isfinite(value)) {
        return "?";
    }
    char buffer[400];
    const auto [ptr, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(buffer, ptr) : std::string("?");
}

}  // namespace quellor::config
