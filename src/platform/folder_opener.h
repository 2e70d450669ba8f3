#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quellor::platform {

// Shows a folder in the system's file manager, creating it (and missing parents) first.
// Windows: the shell's default action; elsewhere the program `xdg-open`, given the path as its
// one argument and never through a shell. Returns a message for the user when the folder could
// not be created or the file manager not started; none on success. Any thread.
std::optional<std::string> open_model_folder(const std::filesystem::path& path);

namespace detail {
// The platform half: hands an existing folder to the file manager.
std::optional<std::string> show_in_file_manager(const std::filesystem::path& folder);
}  // namespace detail

}  // namespace quellor::platform
