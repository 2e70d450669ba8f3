#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quellor::config {

// A file could not be read or written; the message names the file and the reason.
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes `bytes` to a temporary file in the target's folder, flushes it to disk and renames it
// over the target, so a crash or a full disk never leaves a half-written file behind.
// Creates the parent folder when missing. Throws FileError.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file; none when it is missing or unreadable. Files larger than `max_bytes`
// are refused (none) so a damaged or hostile file cannot exhaust memory.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::uintmax_t max_bytes = 64ull * 1024 * 1024);

}  // namespace quellor::config
