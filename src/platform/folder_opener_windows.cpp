#include "platform/folder_opener.h"

#include <windows.h>

#include <shellapi.h>

#include "config/path_text.h"

namespace quellor::platform::detail {

std::optional<std::string> show_in_file_manager(const std::filesystem::path& folder) {
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecute reports success with a value above 32.
    if (reinterpret_cast<INT_PTR>(result) <= 32) {
        return "Windows could not open " + config::path_text(folder) + ".";
    }
    return std::nullopt;
}

}  // namespace quellor::platform::detail
