#include "platform/folder_opener.h"

#include <system_error>

#include "config/path_text.h"

namespace quellor::platform {

namespace fs = std::filesystem;

std::optional<std::string> open_model_folder(const fs::path& path) {
    if (path.empty()) {
        return "No folder was given.";
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path, ec)) {
        const std::string reason = ec ? ec.message() : "a file of that name is in the way";
        return "Could not create " + config::path_text(path) + ": " + reason;
    }
    return detail::show_in_file_manager(path);
}

}  // namespace quellor::platform
