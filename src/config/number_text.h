#pragma once

#include <string>

namespace quellor::config {

// `value` with exactly `decimals` digits after the point, always with a "." whatever the
// process locale says (Qt switches the C locale to the user's).
std::string fixed_decimals(double value, int decimals);

// A whole number with "," between groups of three digits ("1,204", "-12,000"), whatever the
// process locale says.
std::string grouped_thousands(long long value);

}  // namespace quellor::config
