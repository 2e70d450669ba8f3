#include "config/ollama_host.h"

#include <algorithm>

#include "config/text.h"

namespace quellor::config {
namespace {

std::string_view strip(std::string_view s, std::string_view chars) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

// Splits "host:port" / "[v6]:port" the way Go's net.SplitHostPort does; false when there is no
// port part (or the brackets are malformed).
bool split_host_port(std::string_view hostport, std::string& host, std::string& port) {
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos || close + 1 >= hostport.size() ||
            hostport[close + 1] != ':') {
            return false;
        }
        host = std::string(hostport.substr(1, close - 1));
        port = std::string(hostport.substr(close + 2));
        return true;
    }
    const auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    if (hostport.find(':') != colon) {
        return false;  // bare IPv6 without brackets: too many colons
    }
    host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
    return true;
}

bool parse_port(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int value = std::stoi(text);
    if (value > 65535) {
        return false;
    }
    port = value;
    return true;
}

// Whether `host` can stand between "scheme://" and ":port" and still name that host: letters,
// digits, ".-_~", non-ASCII (international names) and an IPv6 address with its "%zone". Anything
// else ("@", "#", "?", brackets, blanks, escapes) would make the URL name another server or none.
bool usable_in_url(std::string_view host) {
    const bool v6 = host.find(':') != std::string_view::npos;
    return std::all_of(host.begin(), host.end(), [v6](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') ||
               std::string_view(".-_~").find(c) != std::string_view::npos ||
               (v6 && (c == ':' || c == '%'));
    });
}

}  // namespace

std::string OllamaHost::host_port() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string OllamaHost::url() const {
    return scheme + "://" + host_port();
}

OllamaHost parse_ollama_host(std::string_view value) {
    const std::string trimmed = trim(value);
    value = strip(trimmed, "\"'");
    OllamaHost result;
    int default_port = 11434;
    std::string_view hostport = value;
    if (const auto sep = value.find("://"); sep != std::string_view::npos) {
        result.scheme = ascii_lower(value.substr(0, sep));
        hostport = value.substr(sep + 3);
        if (result.scheme == "http") {
            default_port = 80;
        } else if (result.scheme == "https") {
            default_port = 443;
        }
    }
    hostport = hostport.substr(0, hostport.find('/'));

    std::string host;
    std::string port_text;
    if (!split_host_port(hostport, host, port_text)) {
        host = std::string(strip(hostport, "[]"));
        port_text.clear();
    }
    result.host = host.empty() || !usable_in_url(host) ? "127.0.0.1" : host;
    if (!parse_port(port_text, result.port)) {
        result.port = default_port;
    }
    return result;
}

}  // namespace quellor::config
