#include "online/review_portrait_cache.h"

#include <exception>
#include <system_error>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/text.h"
#include "online/portrait_cache.h"

namespace quellor::online {

namespace fs = std::filesystem;

std::string review_portrait_extension(const std::string& content_type) {
    const std::string type =
        config::ascii_lower(config::trim(content_type.substr(0, content_type.find(';'))));
    if (type == "image/png") {
        return ".png";
    }
    if (type == "image/jpeg") {
        return ".jpg";
    }
    if (type == "image/webp") {
        return ".webp";
    }
    return ".img";
}

namespace {
constexpr const char* kExtensions[] = {".png", ".jpg", ".jpeg", ".webp", ".img"};
}  // namespace

std::optional<fs::path> _review_portrait_path(const std::string& submission_id,
                                              const std::function<PortraitBytes()>& fetch) {
    try {
        const std::string id = config::trim(submission_id);
        if (id.empty()) {
            return std::nullopt;
        }
        const fs::path folder = config::data_locations().REVIEW_PORTRAIT_CACHE_DIR;
        fs::create_directories(folder);
        const std::string stem = cache_digest_name(id);
        for (const char* extension : kExtensions) {
            const fs::path candidate = folder / (stem + extension);
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && fs::file_size(candidate, ec) > 0 && !ec) {
                return candidate;
            }
        }
        const PortraitBytes portrait = fetch();
        if (portrait.data.empty()) {
            return std::nullopt;
        }
        const fs::path target = folder / (stem + review_portrait_extension(portrait.content_type));
        config::write_file_atomically(target, portrait.data);
        return target;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void forget_review_portrait(const std::string& submission_id) {
    const std::string id = config::trim(submission_id);
    if (id.empty()) {
        return;
    }
    const fs::path folder = config::data_locations().REVIEW_PORTRAIT_CACHE_DIR;
    const std::string stem = cache_digest_name(id);
    for (const char* extension : kExtensions) {
        std::error_code ec;
        fs::remove(folder / (stem + extension), ec);
    }
}

}  // namespace quellor::online
