#include "online/portrait_cache.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>
#include <system_error>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/sha256.h"
#include "config/text.h"
#include "net/http_client.h"

namespace quellor::online {

namespace fs = std::filesystem;

namespace {

std::string extension_of(const std::string& url) {
    const std::string path = config::ascii_lower(url.substr(0, url.find('?')));
    const std::string last = path.substr(path.find_last_of('/') + 1);
    const auto dot = last.find_last_of('.');
    const std::string extension = dot == std::string::npos ? std::string() : last.substr(dot);
    for (const char* known : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
        if (extension == known) {
            return extension;
        }
    }
    return ".img";
}

}  // namespace

std::string cache_digest_name(const std::string& text) {
    return config::sha256_hex(text).substr(0, 32);
}

std::string portrait_cache_file_name(const std::string& portrait_url) {
    return cache_digest_name(portrait_url) + extension_of(portrait_url);
}

std::optional<fs::path> _discover_portrait_path(const std::string& portrait_url) {
    try {
        const std::string url = config::trim(portrait_url);
        if (url.empty()) {
            return std::nullopt;
        }
        const fs::path folder = config::data_locations().DISCOVER_PORTRAIT_CACHE_DIR;
        fs::create_directories(folder);
        const fs::path target = folder / portrait_cache_file_name(url);
        std::error_code ec;
        if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0 && !ec) {
            return target;
        }

        net::HttpRequest request;
        request.url = url;
        request.headers = {{"User-Agent", "Quellor/" + std::string(config::APP_VERSION)}};
        request.connect_timeout = std::chrono::seconds(12);
        request.read_timeout = std::chrono::seconds(12);
        request.max_body_bytes = MAX_PORTRAIT_BYTES;
        const auto stream = net::HttpStream::open(request);
        if (!stream->wait_for_headers() || stream->status() < 200 || stream->status() >= 300) {
            stream->cancel();
            return std::nullopt;
        }
        const std::string declared = stream->header("content-length");
        if (!declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos &&
            (declared.size() > 12 || std::stoull(declared) > MAX_PORTRAIT_BYTES)) {
            stream->cancel();
            return std::nullopt;
        }
        const std::string bytes = stream->read_rest();
        if (!stream->finished() || !stream->error().empty() || bytes.empty()) {
            return std::nullopt;
        }
        config::write_file_atomically(target, bytes);
        return target;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace quellor::online
