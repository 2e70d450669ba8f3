#include "online/service_request.h"

#include <array>

#include "config/constants.h"

namespace quellor::online {

std::string percent_encode(std::string_view text) {
    static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::string out;
    for (const auto& [name, value] : parameters) {
        if (!out.empty()) {
            out += '&';
        }
        out += percent_encode(name) + "=" + percent_encode(value);
    }
    return out;
}

std::string strip_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    return std::string(base);
}

std::string service_user_agent() {
    return std::string(config::APP_NAME) + "/" + std::string(config::APP_VERSION);
}

net::HttpRequest service_json_request(const std::string& method, const std::string& url,
                                      const std::string& session_token,
                                      const std::optional<config::Json>& body,
                                      std::chrono::milliseconds timeout) {
    net::HttpRequest request;
    request.method = method;
    request.url = url;
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    // Passwords and tokens never follow a redirect to another host, port or to plain http.
    request.same_origin_redirects_only = true;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", service_user_agent()}};
    if (!session_token.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + session_token);
    }
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body->dump(-1, ' ', false, config::Json::error_handler_t::replace);
    }
    return request;
}

}  // namespace quellor::online
