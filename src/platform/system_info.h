#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quellor::platform {

// Figures the operating system reports about this computer; none when a query fails. Any thread.
std::optional<std::uint64_t> total_physical_memory_bytes();
// Bytes an unprivileged user may still write on the volume that holds `folder`.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& folder);

}  // namespace quellor::platform
