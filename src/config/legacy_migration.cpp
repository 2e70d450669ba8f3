#include "config/legacy_migration.h"

#include <filesystem>

#include "config/constants.h"

namespace quellor::config {

namespace fs = std::filesystem;

namespace {
// Copies a file with its timestamps unless the target already exists. Throws on failure.
void copy_missing_file(const fs::path& from, const fs::path& to) {
    if (fs::exists(fs::symlink_status(to))) {
        return;
    }
    fs::copy_file(from, to, fs::copy_options::none);
    fs::last_write_time(to, fs::last_write_time(from));
}
}  // namespace

void _migrate_legacy_tidewell_data() {
    const DataLocations d = data_locations();
    try {
        if (!fs::is_directory(d.LEGACY_TIDEWELL_APP_DIR)) {
            return;
        }
        fs::create_directories(d.APP_DIR);
        // Links are not followed: the copy stays inside the legacy tree.
        for (auto it = fs::recursive_directory_iterator(d.LEGACY_TIDEWELL_APP_DIR);
             it != fs::recursive_directory_iterator(); ++it) {
            const fs::path relative = fs::relative(it->path(), d.LEGACY_TIDEWELL_APP_DIR);
            const fs::path target = d.APP_DIR / relative;
            const fs::file_status status = it->symlink_status();
            if (fs::is_directory(status)) {
                fs::create_directories(target);
            } else if (fs::is_regular_file(status)) {
                copy_missing_file(it->path(), target);
            }
        }
        const fs::path legacy_db = d.APP_DIR / "tidewell.db";
        if (fs::is_regular_file(legacy_db) && !fs::exists(fs::symlink_status(d.DB_PATH))) {
            copy_missing_file(legacy_db, d.DB_PATH);
        }
    } catch (const std::exception&) {
        // What was copied stays; start-up goes on.
    }
}

}  // namespace quellor::config
