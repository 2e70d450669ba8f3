/*
 * Identifies a file by its volume serial number and file index, read through a briefly opened
 * handle; failing to open or query it gives none.
 */
#include "store/file_identity.h"

#include <windows.h>

namespace quellor::store {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    // Opened for its attributes only, sharing everything, so SQLite's own handles are not
    // disturbed.
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok) {
        return std::nullopt;
    }
    // Widening the high half before the shift keeps its bits: high 1 and low 5 give 4294967301.
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace quellor::store
