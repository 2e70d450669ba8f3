#pragma once

#include <filesystem>

namespace quellor::store {

// Throws UnwritableError when no file can be created in `folder`. Tried rather than read from
// the permission bits, which do not tell (an administrator, a read-only disk, a file system
// flag).
void check_folder_writable(const std::filesystem::path& folder);

}  // namespace quellor::store
