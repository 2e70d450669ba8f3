#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quellor::online {

// A submission portrait as the service sends it.
struct PortraitBytes {
    std::string data;
    std::string content_type;
};

// The cache extension for a portrait's content type: .png, .jpg or .webp, else .img.
std::string review_portrait_extension(const std::string& content_type);

// The cached portrait of a submission in REVIEW_PORTRAIT_CACHE_DIR, fetched with `fetch` once
// when missing; none when there is no identifier, no bytes or any failure. Blocking; any thread.
std::optional<std::filesystem::path> _review_portrait_path(
    const std::string& submission_id, const std::function<PortraitBytes()>& fetch);

// Removes a submission's cached portrait (it changed on the service). Never fails.
void forget_review_portrait(const std::string& submission_id);

}  // namespace quellor::online
