#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quellor::store {

// Which file a path names: the device (volume) and the file's number on it. A file replaced
// by another under the same name (a backup restored, a sync tool's rename) has another.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// None when the path names no file that can be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace quellor::store
