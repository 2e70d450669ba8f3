#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quellor::config {

// The value of an environment variable; none when unset or empty.
std::optional<std::string> env_value(const char* name);
// The user's home folder (HOME, else the password database; USERPROFILE on Windows).
std::filesystem::path home_dir();

}  // namespace quellor::config
