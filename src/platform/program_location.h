#pragma once

#include <filesystem>
#include <string_view>

namespace quellor::platform {

// The folder holding the running program; empty when the system cannot say.
std::filesystem::path program_directory();

// The program's read-only assets: `assets/` beside the program in a build tree, or
// `share/quellor/assets` of the prefix it is installed under (`<prefix>/bin/quellor`).
std::filesystem::path asset_directory();
// One asset by its path inside the assets folder (e.g. "quellor.png").
std::filesystem::path asset_path(std::string_view relative);

}  // namespace quellor::platform
