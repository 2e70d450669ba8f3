#include "platform/program_location.h"

#include <system_error>

namespace quellor::platform {

std::filesystem::path asset_directory() {
    const std::filesystem::path program = program_directory();
    if (program.empty()) {
        return {};
    }
    std::error_code error;
    const std::filesystem::path beside = program / "assets";
    if (std::filesystem::is_directory(beside, error)) {
        return beside;
    }
    const std::filesystem::path installed = program.parent_path() / "share" / "quellor" / "assets";
    if (std::filesystem::is_directory(installed, error)) {
        return installed;
    }
    return beside;
}

std::filesystem::path asset_path(std::string_view relative) {
    return asset_directory() /
           std::filesystem::path(std::u8string(relative.begin(), relative.end()));
}

}  // namespace quellor::platform
