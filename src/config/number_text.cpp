#include "config/number_text.h"

#include <charconv>
#include <cmath>
#include <string>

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

std::string grouped_thousands(long long value) {
    const std::string digits = std::to_string(value);
    const std::size_t sign = value < 0 ? 1 : 0;
    std::string out = digits.substr(0, sign);
    const std::size_t count = digits.size() - sign;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && (count - i) % 3 == 0) {
            out += ',';
        }
        out += digits[sign + i];
    }
    return out;
}

}  // namespace quellor::config
