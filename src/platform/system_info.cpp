#include "platform/system_info.h"

namespace quellor::platform {

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(folder, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.available);
}

}  // namespace quellor::platform
