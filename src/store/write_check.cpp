#include "store/write_check.h"

#include <fstream>

#include "config/atomic_file.h"
#include "config/path_text.h"
#include "store/store_error.h"

namespace quellor::store {

void check_folder_writable(const std::filesystem::path& folder) {
    // A temporary file's name, so one left by a run killed here is known as such.
    const std::filesystem::path probe = config::temp_path_for(folder / "write-check");
    bool created = false;
    {
        std::ofstream out(probe, std::ios::binary);
        created = out.is_open();
    }
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    if (!created) {
        throw UnwritableError("Quellor cannot write to the folder " + config::path_text(folder) +
                                  ": it is read-only.",
                              folder);
    }
}

}  // namespace quellor::store
