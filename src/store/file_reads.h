#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quellor::store {

// Called with every file a store reads (record files while listing or looking up, a
// conversation's messages), on the thread that reads it. A test and benchmark hook: the UI
// tests fail when one runs on the UI thread while a chat opens, sends or streams.
using FileReadObserver = std::function<void(const std::filesystem::path&)>;

// Replaces the observer (empty: none). Not meant to change while stores are in use.
void set_file_read_observer(FileReadObserver observer);
// Reports one read to the observer, if any.
void note_file_read(const std::filesystem::path& path);

// Why a pipe, a device or a folder is not read as a file.
inline constexpr const char* NOT_A_REGULAR_FILE = "This is not a regular file, so it is not read.";

// Hands the bytes of a regular file to `take` in pieces. What the file is and its size are
// read from the opened file before any byte: a pipe or a device (reading one may wait or
// never end) and a file over `max_bytes` are refused at once. Throws config::FileError, with
// `too_large` as the message for a file over the limit (also one that grows past it).
void read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                       const std::string& too_large,
                       const std::function<void(std::string_view)>& take);

}  // namespace quellor::store
