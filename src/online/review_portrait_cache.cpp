#include "online/review_portrait_cache.h"

#include <exception>
#include <system_error>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/json_field.h"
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

// A text or whole-number field as text; anything else is empty.
std::string key_text(const config::Json& submission, const char* key) {
    const std::string text = config::trim(config::field_or(submission, key, ""));
    if (!text.empty() || !submission.is_object() || !submission.contains(key)) {
        return text;
    }
    const config::Json& value = submission.at(key);
    return value.is_number_integer() ? value.dump() : std::string();
}

// The cache file stem of a revision; empty when the key names no submission.
std::string cache_stem(const ReviewPortraitKey& key) {
    const std::string id = config::trim(key.submission_id);
    if (id.empty()) {
        return {};
    }
    // Without a revision the id alone names it, as before revisions were sent.
    return cache_digest_name(key.revision.empty() ? id : id + '\n' + key.revision);
}

}  // namespace

ReviewPortraitKey review_portrait_key(const config::Json& submission) {
    return {key_text(submission, "id"), key_text(submission, "revision")};
}

std::optional<fs::path> _review_portrait_path(const ReviewPortraitKey& key,
                                              const std::function<PortraitBytes()>& fetch) {
    try {
        const std::string stem = cache_stem(key);
        if (stem.empty()) {
            return std::nullopt;
        }
        const fs::path folder = config::data_locations().REVIEW_PORTRAIT_CACHE_DIR;
        fs::create_directories(folder);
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

void forget_review_portrait(const ReviewPortraitKey& key) {
    const std::string stem = cache_stem(key);
    if (stem.empty()) {
        return;
    }
    const fs::path folder = config::data_locations().REVIEW_PORTRAIT_CACHE_DIR;
    for (const char* extension : kExtensions) {
        std::error_code ec;
        fs::remove(folder / (stem + extension), ec);
    }
}

bool shown_portrait_is_current(const std::optional<fs::path>& shown, const PortraitBytes& now) {
    if (!shown) {
        return now.data.empty();
    }
    const auto bytes = config::read_file(*shown);
    return bytes && !bytes->empty() && *bytes == now.data;
}

}  // namespace quellor::online
