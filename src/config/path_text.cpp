#include "config/path_text.h"

#include "config/text.h"

namespace quellor::config {

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string lower_extension(const std::filesystem::path& path) {
    return ascii_lower(path_text(path.extension()));
}

}  // namespace quellor::config
