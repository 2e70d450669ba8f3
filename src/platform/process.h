#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quellor::platform {

// The first executable named `name` on the search path (PATH; with PATHEXT on Windows).
std::optional<std::filesystem::path> find_executable(const std::string& name);

// Starts a program as an independent process that outlives us: no console window, standard
// input and output discarded, never waited for. False when it could not be started.
bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    unsigned long creation_flags);

}  // namespace quellor::platform
