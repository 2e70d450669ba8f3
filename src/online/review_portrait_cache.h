#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/json_format.h"

namespace quellor::online {

// A submission portrait as the service sends it.
struct PortraitBytes {
    std::string data;
    std::string content_type;
};

// One version of a submission: a resubmission keeps the id and raises the revision, and may
// bring another portrait, so the cache keeps each revision apart.
struct ReviewPortraitKey {
    std::string submission_id;
    std::string revision;  // empty when the service sends none
};

// The key of a submission record (its `id` and `revision`, text or whole numbers).
ReviewPortraitKey review_portrait_key(const config::Json& submission);

// The cache extension for a portrait's content type: .png, .jpg or .webp, else .img.
std::string review_portrait_extension(const std::string& content_type);

// The cached portrait of a submission's revision in REVIEW_PORTRAIT_CACHE_DIR, fetched with
// `fetch` once when missing; none when there is no identifier, no bytes or any failure.
// Blocking; any thread.
std::optional<std::filesystem::path> _review_portrait_path(
    const ReviewPortraitKey& key, const std::function<PortraitBytes()>& fetch);

// Removes a revision's cached portrait (it did not match the service). Never fails.
void forget_review_portrait(const ReviewPortraitKey& key);

// Whether the portrait the service holds now is the one the owner was shown (`shown` none:
// no portrait was shown). An unreadable file counts as different.
bool shown_portrait_is_current(const std::optional<std::filesystem::path>& shown,
                               const PortraitBytes& now);

}  // namespace quellor::online
