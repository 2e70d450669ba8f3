#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quellor::config {

// Paths as UTF-8 text and back. A path's narrow string() is in the ANSI code page on Windows,
// which cannot hold every name; SQLite, libzip, the records' `_folder` and messages take UTF-8.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view utf8);
// The file name's extension in lowercase ASCII (".png", ".jsonl"), for telling file kinds apart;
// empty when there is none.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace quellor::config
