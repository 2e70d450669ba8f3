#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quellor::config {

// The value of an environment variable; none when unset or empty.
std::optional<std::string> env_value(const char* name);
// An environment variable that names a folder, read as a path. On Windows it is read in UTF-16,
// so a folder name in any script survives.
std::optional<std::filesystem::path> env_path(const char* name);
// The user's home folder (HOME, else the password database; USERPROFILE on Windows).
std::filesystem::path home_dir();

}  // namespace quellor::config
