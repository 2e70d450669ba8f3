#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/json_format.h"

namespace quellor::net {

using namespace std::chrono_literals;

// One HTTP(S) request. Only http and https are ever spoken, also after redirects, and TLS
// certificates are always verified.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds connect_timeout = 10s;
    std::chrono::milliseconds read_timeout = 30s;  // the longest wait for the next byte
    std::size_t max_body_bytes = 64u * 1024 * 1024;
    // The longest line next_line() holds; a longer one fails the exchange (line_too_long).
    std::size_t max_line_bytes = SIZE_MAX;
    std::optional<std::uint64_t> range_start;  // asks for the bytes from this offset on
    int max_redirects = 5;
    // For requests that carry a password or token: a redirect is followed only within the
    // same origin (scheme, host and port); one elsewhere ends the exchange unsent.
    bool same_origin_redirects_only = false;
};

// Why an exchange ended without its whole answer.
enum class HttpFailure {
    none,
    cancelled,
    timed_out,      // no byte within the read timeout, or no connection within its timeout
    too_large,      // more than max_body_bytes
    line_too_long,  // a line longer than max_line_bytes
    other,          // the connection could not be made or broke off
};

struct HttpResponse {
    int status = 0;                              // 0 when no HTTP answer arrived
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // why the exchange failed; empty when a whole answer arrived
    bool cancelled = false;

    bool ok() const { return error.empty() && status >= 200 && status < 300; }
    std::string header(const std::string& lower_case_name) const;
};

// Builders for the JSON exchanges every client makes.
HttpRequest json_get(std::string url, std::chrono::milliseconds read_timeout);
HttpRequest json_post(std::string url, const config::Json& body,
                      std::chrono::milliseconds read_timeout);

// The host name of an address ("ollama.com" of "https://ollama.com/download/x"); empty when
// the address cannot be read.
std::string url_host(const std::string& url);

// Sends a request and reads the whole answer (blocking; any thread). Never throws.
HttpResponse http_request(const HttpRequest& request);

// A response read piece by piece on one thread while any other thread may cancel it.
// cancel() wakes a reader blocked on a silent server at once; after it, every read ends.
// Shared ownership keeps the stream alive for whichever of the two threads finishes last.
class HttpStream {
  public:
    // Starts the exchange; never throws. Failures show up in the first read.
    static std::shared_ptr<HttpStream> open(const HttpRequest& request);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Blocks until the status line and headers arrived; false when the exchange failed first.
    bool wait_for_headers();
    int status() const;
    std::string header(const std::string& lower_case_name) const;
    std::map<std::string, std::string> headers() const;

    // The next complete line without its line break (a multibyte character is never split);
    // none at the end of the body, after a failure or after cancel().
    std::optional<std::string> next_line();
    // Up to `max_bytes` of the body as it arrives (at least one byte); none at the end of the
    // body, after a failure or after cancel().
    std::optional<std::string> read_some(std::size_t max_bytes);
    // Everything still unread, bounded by max_body_bytes.
    std::string read_rest();

    // Changes the longest wait for the next byte from now on; the reading thread only.
    void set_read_timeout(std::chrono::milliseconds read_timeout);

    void cancel();  // thread-safe, idempotent
    bool cancelled() const;
    bool connected() const;  // the connection to the server was established
    bool finished() const;   // the whole body arrived
    bool timed_out() const;  // no byte arrived within read_timeout
    std::string error() const;
    HttpFailure failure() const;

  private:
    struct Impl;
    explicit HttpStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quellor::net
