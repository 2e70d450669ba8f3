#pragma once

#include <string>

namespace quellor::config {

// A random version-4 UUID text, lower-case with hyphens.
std::string uuid4();

}  // namespace quellor::config
