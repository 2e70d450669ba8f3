#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quellor::online {

// The largest portrait accepted from the network.
inline constexpr std::uint64_t MAX_PORTRAIT_BYTES = 12582912;

// The first 32 lower-case hex digits of the SHA-256 of `text`'s bytes (cache file stems).
std::string cache_digest_name(const std::string& text);

// The cache file name of a portrait address: 32 hex digits of its SHA-256, then its extension
// (.png .jpg .jpeg .webp .gif, else .img).
std::string portrait_cache_file_name(const std::string& portrait_url);

// The cached copy of a public portrait, downloaded once into DISCOVER_PORTRAIT_CACHE_DIR; none
// when there is no address or the image cannot be had. Blocking (up to 12 s); any thread.
std::optional<std::filesystem::path> _discover_portrait_path(const std::string& portrait_url);

}  // namespace quellor::online
