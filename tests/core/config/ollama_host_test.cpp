#include <gtest/gtest.h>

#include "config/ollama_host.h"

namespace quellor::config {
namespace {

TEST(OllamaHost, ParsedTheWayTheEngineReadsIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "http://127.0.0.1:11434"},
        {"   ", "http://127.0.0.1:11434"},
        {"1.2.3.4", "http://1.2.3.4:11434"},
        {":56789", "http://127.0.0.1:56789"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://example.test", "http://example.test:80"},
        {"https://example.test", "https://example.test:443"},
        {"https://example.test:9000/path", "https://example.test:9000"},
        {"[::1]:11500", "http://[::1]:11500"},
        {"[::1]", "http://[::1]:11434"},
        {" \"0.0.0.0:11435\" ", "http://0.0.0.0:11435"},
        {"'localhost'", "http://localhost:11434"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse_ollama_host(value).url(), expected) << '"' << value << '"';
    }
}

TEST(OllamaHost, ReadsOllamaHostLikeTheEngine) {
    struct Case {
        const char* value;
        const char* url;
    };
    const Case cases[] = {
        {"", "http://127.0.0.1:11434"},
        {"  ", "http://127.0.0.1:11434"},
        {":56789", "http://127.0.0.1:56789"},
        {"1.2.3.4", "http://1.2.3.4:11434"},
        {"1.2.3.4:99", "http://1.2.3.4:99"},
        {"http://example.com", "http://example.com:80"},
        {"https://example.com", "https://example.com:443"},
        {"https://example.com:8443/path", "https://example.com:8443"},
        {"[::1]:5000", "http://[::1]:5000"},
        {"::1", "http://[::1]:11434"},
        {"[::1]", "http://[::1]:11434"},
        {" \"127.0.0.1:7\" ", "http://127.0.0.1:7"},
        {"'localhost:8'", "http://localhost:8"},
        {"localhost:notaport", "http://localhost:11434"},
        {"127.0.0.1:99999", "http://127.0.0.1:11434"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ollama_host(c.value).url(), c.url) << "OLLAMA_HOST=" << c.value;
    }
}

// Hosts found by fuzzing: each once gave a URL naming another server, or none that reads back.
TEST(OllamaHost, HostsAUrlCannotCarryFallBackToLoopback) {
    const std::pair<const char*, const char*> cases[] = {
        {"evil.test@127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"127.0.0.1#x:8080", "http://127.0.0.1:8080"},
        {"a?b:9", "http://127.0.0.1:9"},
        {"[0.0.0.7.0:1143::1]\"=]", "http://127.0.0.1:11434"},
        {"host with space:7", "http://127.0.0.1:7"},
        {"\xc3\xa9%89", "http://127.0.0.1:11434"},
        {"b\xc3\xbc"
         "cher.test:5",
         "http://b\xc3\xbc"
         "cher.test:5"},
        {"[fe80::1%eth0]:5", "http://[fe80::1%eth0]:5"},
    };
    for (const auto& [value, expected] : cases) {
        const OllamaHost parsed = parse_ollama_host(value);
        EXPECT_EQ(parsed.url(), expected) << "OLLAMA_HOST=" << value;
        EXPECT_EQ(parse_ollama_host(parsed.url()).url(), parsed.url()) << "OLLAMA_HOST=" << value;
    }
}

}  // namespace
}  // namespace quellor::config
