#pragma once

#include <string>
#include <string_view>

namespace quellor::config {

// The engine's address as an OLLAMA_HOST value names it.
struct OllamaHost {
    std::string scheme = "http";
    std::string host = "127.0.0.1";  // without IPv6 brackets
    int port = 11434;

    // "host:port" with brackets around an IPv6 host.
    std::string host_port() const;
    // "scheme://host:port".
    std::string url() const;
};

// Reads an OLLAMA_HOST value the way the engine's own tools do: blanks and surrounding quotes
// are ignored, an empty value is the default address, an empty host (or one that cannot be
// written in a URL) is 127.0.0.1, a missing or invalid port is 11434 (80/443 when the value names
// the http/https scheme). Never fails.
OllamaHost parse_ollama_host(std::string_view value);

}  // namespace quellor::config
