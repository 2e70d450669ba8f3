/*
 * Identifies a file by the device and inode numbers from stat, which follows symbolic links; any
 * stat failure yields none.
 */
#include "store/file_identity.h"

#include <sys/stat.h>

namespace quellor::store {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace quellor::store
