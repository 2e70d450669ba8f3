#include "platform/system_info.h"

#include <windows.h>

namespace quellor::platform {

std::optional<std::uint64_t> total_physical_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.ullTotalPhys);
}

}  // namespace quellor::platform
