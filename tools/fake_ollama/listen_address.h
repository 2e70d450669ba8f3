#pragma once

#include <string>
#include <string_view>

namespace quellor::fakes {

// Where the engine listens, read from an OLLAMA_HOST value the way the engine itself reads it.
struct ListenAddress {
    std::string scheme = "http";
    std::string host = "127.0.0.1";  // without IPv6 brackets
    int port = 11434;

    // "host:port" with brackets around an IPv6 host.
    std::string host_port() const;
    // "scheme://host:port".
    std::string url() const;
};

// Parses an OLLAMA_HOST value: blanks and surrounding quotes are ignored, an empty value is the
// default address, an empty host is 127.0.0.1, a missing or invalid port is 11434 (80/443 when
// the value names the http/https scheme). Never fails: like the engine, it falls back instead.
ListenAddress parse_listen_address(std::string_view value);

// True for 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z) and "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace quellor::fakes
