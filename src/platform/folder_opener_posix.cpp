#include "platform/folder_opener.h"

#include "platform/process.h"

namespace quellor::platform::detail {

std::optional<std::string> show_in_file_manager(const std::filesystem::path& folder) {
    const auto opener = find_executable("xdg-open");
    if (!opener) {
        return std::string("No file manager could be found: xdg-open is not installed.");
    }
    // The path is one argv entry of a directly executed program: nothing in it is interpreted.
    if (!start_detached(*opener, {folder.string()}, 0)) {
        return std::string("The file manager (xdg-open) could not be started.");
    }
    return std::nullopt;
}

}  // namespace quellor::platform::detail
