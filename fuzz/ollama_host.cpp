// OLLAMA_HOST values: any text gives an address whose URL reads back as the same address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "config/ollama_host.h"
#include "config/text.h"
#include "support/fuzz_support.h"

using quellor::config::OllamaHost;
using quellor::config::parse_ollama_host;

namespace {
std::string describe(const OllamaHost& h) {
    return "scheme=[" + h.scheme + "] host=[" + h.host + "] port=" + std::to_string(h.port);
}

// RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool well_formed_scheme(const std::string& scheme) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return !scheme.empty() && letter(scheme.front()) &&
           std::all_of(scheme.begin(), scheme.end(), [&](char c) {
               return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
           });
}

// The host and port libcurl reads from the URL; none when it refuses the URL.
std::optional<std::pair<std::string, std::string>> curl_reading(const std::string& url) {
    CURLU* handle = curl_url();
    std::optional<std::pair<std::string, std::string>> result;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
            result.emplace(host, port);
        }
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return result;
}

// IPv4 numbers libcurl may write in their usual form ("127.1" is "127.0.0.1").
bool numeric_v4(const std::string& host) {
    return host.find_first_not_of("0123456789.xXabcdefABCDEF") == std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const OllamaHost parsed = parse_ollama_host(value);

    FUZZ_CHECK(!parsed.host.empty(), describe(parsed));
    FUZZ_CHECK(parsed.port >= 0 && parsed.port <= 65535, describe(parsed));
    if (quellor::config::trim(value).find_first_not_of("\"'") == std::string::npos) {
        FUZZ_CHECK(parsed.url() == "http://127.0.0.1:11434", describe(parsed));
    }

    // A scheme that is no URL scheme at all only ever fails to connect; any other address is
    // written as a URL that reads back as itself.
    if (!well_formed_scheme(parsed.scheme)) {
        return 0;
    }
    const OllamaHost again = parse_ollama_host(parsed.url());
    FUZZ_CHECK(
        again.scheme == parsed.scheme && again.host == parsed.host && again.port == parsed.port,
        describe(parsed) + " -> " + parsed.url() + " -> " + describe(again));

    // The HTTP client sees the host and port that were parsed, never another server.
    if (parsed.scheme == "http" || parsed.scheme == "https") {
        if (const auto seen = curl_reading(parsed.url())) {
            FUZZ_CHECK(seen->second == std::to_string(parsed.port), parsed.url());
            const bool v6 = parsed.host.find(':') != std::string::npos;
            if (!v6 && !numeric_v4(parsed.host)) {
                FUZZ_CHECK(quellor::config::ascii_lower(seen->first) ==
                               quellor::config::ascii_lower(parsed.host),
                           parsed.url() + " reaches " + seen->first);
            }
        }
    }
    return 0;
}
