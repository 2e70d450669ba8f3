#pragma once

#include <string>

namespace quellor::fakes {

// True for 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z) and "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace quellor::fakes
