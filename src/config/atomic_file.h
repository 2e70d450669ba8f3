#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/user_error.h"

namespace quellor::config {

// A file could not be read or written; the message names the file and the reason.
class FileError : public UserError {
  public:
    using UserError::UserError;
};

// Writes `bytes` to a temporary file in the target's folder, flushes it to disk and renames it
// over the target, so a crash or a full disk never leaves a half-written file behind.
// Creates the parent folder when missing. Throws FileError.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The temporary file write_file_atomically uses for `target`: ".<name>.<uuid>.tmp" beside it.
std::filesystem::path temp_path_for(const std::filesystem::path& target);
// Whether a file name has the form of such a temporary file (what a killed save leaves).
bool is_temp_file_name(const std::filesystem::path& name);

// Makes a finished temporary file the target: flushes it to disk, renames it over the target
// and syncs the folder, as write_file_atomically does. Removes the temporary file on failure.
// Throws FileError.
void commit_temp_file(const std::filesystem::path& temp, const std::filesystem::path& target);

// Reads a whole file; none when it is missing or unreadable. Files larger than `max_bytes`
// are refused (none) so a damaged or hostile file cannot exhaust memory.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::uintmax_t max_bytes = 64ull * 1024 * 1024);

}  // namespace quellor::config
