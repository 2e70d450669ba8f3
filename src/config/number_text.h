#pragma once

#include <string>

namespace quellor::config {

// `value` with exactly `decimals` digits after the point, always with a "." whatever the
// process locale says (Qt switches the C locale to the user's).
std::string fixed_decimals(double value, int decimals);

}  // namespace quellor::config
