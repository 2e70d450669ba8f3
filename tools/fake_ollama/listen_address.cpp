#include "fake_ollama/listen_address.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>

namespace quellor::fakes {
namespace {

std::string_view trim(std::string_view s, std::string_view chars) {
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
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    const int value = std::stoi(text);
    if (value > 65535) {
        return false;
    }
    port = value;
    return true;
}

}  // namespace

std::string ListenAddress::host_port() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ListenAddress::url() const {
    return scheme + "://" + host_port();
}

ListenAddress parse_listen_address(std::string_view value) {
    value = trim(trim(value, " \t\r\n"), "\"'");
    ListenAddress result;
    int default_port = 11434;
    std::string_view hostport = value;
    if (const auto sep = value.find("://"); sep != std::string_view::npos) {
        result.scheme = std::string(value.substr(0, sep));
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
        host = std::string(trim(hostport, "[]"));
        port_text.clear();
    }
    result.host = host.empty() ? "127.0.0.1" : host;
    if (!parse_port(port_text, result.port)) {
        result.port = default_port;
    }
    return result;
}

bool is_loopback_host(const std::string& host) {
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
        static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        if (std::memcmp(&v6, &loopback, sizeof v6) == 0) {
            return true;
        }
        // IPv4-mapped ::ffff:127.x.y.z
        static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(v6.s6_addr, mapped_prefix, 12) == 0 && v6.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace quellor::fakes
