#include "net/http_client.h"

#include <algorithm>
#include <condition_variable>
#include <limits>

#include <curl/curl.h>

#include "config/constants.h"
#include "config/text.h"
#include "net/line_buffer.h"

namespace quellor::net {

namespace {

void ensure_curl_initialised() {
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;
}

// Parses "HTTP/1.1 200 OK" into 200; 0 when the line is no status line.
int parse_status_line(const std::string& line) {
    if (line.rfind("HTTP/", 0) != 0) {
        return 0;
    }
    const auto space = line.find(' ');
    if (space == std::string::npos) {
        return 0;
    }
    int code = 0;
    for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return 0;
        }
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// The scheme, host and port of an address, resolved against `base` when it is relative; none
// when it cannot be read.
std::optional<std::string> origin_of(const std::string& url, const std::string& base = {}) {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> origin;
    const bool parsed =
        (base.empty() || curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
        curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (parsed) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = config::ascii_lower(scheme) + "://" + config::ascii_lower(host) + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return origin;
}

std::string describe_failure(CURLcode code, const char* detail) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return "The request timed out.";
        case CURLE_COULDNT_CONNECT:
            return "Could not connect to the server.";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Could not find the server.";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
            return "The server's secure connection could not be verified.";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "The address uses a protocol that is not allowed.";
        case CURLE_TOO_MANY_REDIRECTS:
            return "The server redirected too many times.";
        default:
            break;
    }
    std::string text = (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(code);
    return "The connection failed: " + text + ".";
}

}  // namespace

std::string HttpResponse::header(const std::string& lower_case_name) const {
    const auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
}

std::string url_host(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return {};
    }
    std::string host;
    char* part = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
        host = part;
    }
    curl_free(part);
    curl_url_cleanup(handle);
    return host;
}

HttpRequest json_get(std::string url, std::chrono::milliseconds read_timeout) {
    HttpRequest r;
    r.url = std::move(url);
    r.read_timeout = read_timeout;
    r.headers.emplace_back("Accept", "application/json");
    return r;
}

HttpRequest json_post(std::string url, const config::Json& body,
                      std::chrono::milliseconds read_timeout) {
    HttpRequest r = json_get(std::move(url), read_timeout);
    r.method = "POST";
    r.body = body.dump(-1, ' ', false, config::Json::error_handler_t::replace);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

struct HttpStream::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    HttpRequest request;
    std::chrono::steady_clock::time_point last_activity;

    // Reader-thread state.
    LineBuffer body;
    std::size_t received = 0;
    std::size_t line_bytes = 0;  // of the line not yet ended by a line break
    bool overflow = false;
    bool line_overflow = false;
    bool redirect_refused = false;
    int pending_status = 0;
    std::map<std::string, std::string> pending_headers;
    int status = 0;
    std::map<std::string, std::string> headers;
    bool headers_final = false;
    bool done = false;
    bool complete = false;
    std::string error;
    HttpFailure failure = HttpFailure::none;

    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> connected{false};
    mutable std::mutex status_mutex;  // status/headers/error read from other threads

    ~Impl() {
        if (multi != nullptr && easy != nullptr) {
            curl_multi_remove_handle(multi, easy);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        curl_slist_free_all(header_list);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        const std::size_t n = size * count;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        self->last_activity = std::chrono::steady_clock::now();
        if (const int code = parse_status_line(line); code != 0) {
            self->pending_status = code;
            self->pending_headers.clear();
        } else if (line.empty()) {
            const bool interim = self->pending_status < 200;
            const bool redirect = self->pending_status >= 300 && self->pending_status < 400 &&
                                  self->pending_headers.count("location") != 0 &&
                                  self->request.max_redirects > 0;
            if (redirect && !self->may_follow(self->pending_headers["location"])) {
                self->redirect_refused = true;
                return 0;  // aborts the transfer before anything is sent there
            }
            if (!interim && !redirect) {
                std::lock_guard lock(self->status_mutex);
                self->status = self->pending_status;
                self->headers = self->pending_headers;
                self->headers_final = true;
            }
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            self->pending_headers[config::ascii_lower(line.substr(0, colon))] =
                config::trim(line.substr(colon + 1));
        }
        return n;
    }

    // Whether a redirect to `location` may be followed under the request's rule.
    bool may_follow(const std::string& location) const {
        if (!request.same_origin_redirects_only) {
            return true;
        }
        char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        const auto from = origin_of(current != nullptr ? current : request.url);
        const auto to = origin_of(location, current != nullptr ? current : request.url);
        return from && to && *from == *to;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        const std::size_t n = size * count;
        self->last_activity = std::chrono::steady_clock::now();
        if (self->received + n > self->request.max_body_bytes) {
            self->overflow = true;
            return 0;  // aborts the transfer
        }
        if (self->request.max_line_bytes != SIZE_MAX && !self->fits_line_limit({data, n})) {
            self->line_overflow = true;
            return 0;
        }
        self->received += n;
        self->body.append(std::string_view(data, n));
        return n;
    }

    // Follows the length of the current line across the new bytes; false when a line grows
    // beyond the limit.
    bool fits_line_limit(std::string_view chunk) {
        std::size_t start = 0;
        std::size_t current = line_bytes;
        while (true) {
            const std::size_t newline = chunk.find('\n', start);
            const std::size_t end = newline == std::string_view::npos ? chunk.size() : newline;
            if (end - start > request.max_line_bytes - current) {
                return false;
            }
            if (newline == std::string_view::npos) {
                line_bytes = current + (end - start);
                return true;
            }
            current = 0;
            start = newline + 1;
        }
    }

    void fail(std::string why, HttpFailure kind = HttpFailure::other) {
        std::lock_guard lock(status_mutex);
        if (error.empty()) {
            error = std::move(why);
            failure = kind;
        }
        done = true;
    }

    bool setup() {
        ensure_curl_initialised();
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (easy == nullptr || multi == nullptr) {
            fail("The connection could not be prepared.");
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout.count()));
        // The local engine is never reached through a proxy.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        const std::string agent =
            std::string(config::APP_NAME) + "/" + std::string(config::APP_VERSION);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        for (const auto& [name, value] : request.headers) {
            header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
        }
        header_list = curl_slist_append(header_list, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
        if (request.range_start) {
            const std::string range = std::to_string(*request.range_start) + "-";
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        }
        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            if (request.method != "POST") {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            fail("The connection could not be prepared.");
            return false;
        }
        last_activity = std::chrono::steady_clock::now();
        return true;
    }

    // Moves the transfer forward by one step; false once it is over.
    bool pump() {
        if (done) {
            return false;
        }
        if (cancel_requested.load()) {
            fail("The request was cancelled.", HttpFailure::cancelled);
            return false;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        if (!connected.load()) {
            curl_off_t connect_time = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
            connected = connect_time > 0;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                finish(msg->data.result);
                return false;
            }
        }
        if (running == 0) {
            finish(CURLE_OK);
            return false;
        }
        if (cancel_requested.load()) {
            fail("The request was cancelled.", HttpFailure::cancelled);
            return false;
        }
        const auto idle = std::chrono::steady_clock::now() - last_activity;
        if (idle > request.read_timeout) {
            fail("The request timed out.", HttpFailure::timed_out);
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(request.read_timeout - idle);
        const int wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 200));
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        return true;
    }

    void finish(CURLcode code) {
        if (code == CURLE_OK) {
            std::lock_guard lock(status_mutex);
            long http_status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &http_status);
            if (!headers_final) {
                status = static_cast<int>(http_status);
                headers = pending_headers;
                headers_final = true;
            }
            complete = true;
            done = true;
            return;
        }
        if (redirect_refused) {
            fail("The server redirected the request to another address, which is not followed.");
        } else if (overflow) {
            fail("The answer was larger than allowed.", HttpFailure::too_large);
        } else if (line_overflow) {
            fail("A line of the answer was longer than allowed.", HttpFailure::line_too_long);
        } else if (cancel_requested.load()) {
            fail("The request was cancelled.", HttpFailure::cancelled);
        } else {
            fail(describe_failure(code, error_buffer),
                 code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::timed_out : HttpFailure::other);
        }
    }

    bool has_unread() const { return body.has_unread(); }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;

std::shared_ptr<HttpStream> HttpStream::open(const HttpRequest& request) {
    auto impl = std::make_unique<Impl>();
    impl->request = request;
    impl->setup();
    return std::shared_ptr<HttpStream>(new HttpStream(std::move(impl)));
}

bool HttpStream::wait_for_headers() {
    Impl& s = *impl_;
    while (!s.headers_final && !s.has_unread() && s.pump()) {
    }
    std::lock_guard lock(s.status_mutex);
    return s.headers_final && !(s.done && !s.complete);
}

int HttpStream::status() const {
    std::lock_guard lock(impl_->status_mutex);
    return impl_->status;
}

std::string HttpStream::header(const std::string& lower_case_name) const {
    std::lock_guard lock(impl_->status_mutex);
    const auto it = impl_->headers.find(lower_case_name);
    return it == impl_->headers.end() ? std::string() : it->second;
}

std::map<std::string, std::string> HttpStream::headers() const {
    std::lock_guard lock(impl_->status_mutex);
    return impl_->headers;
}

std::optional<std::string> HttpStream::next_line() {
    Impl& s = *impl_;
    while (true) {
        if (s.cancel_requested.load()) {
            s.fail("The request was cancelled.", HttpFailure::cancelled);
            return std::nullopt;
        }
        if (auto line = s.body.next_line()) {
            return line;
        }
        if (s.done) {
            // A last line without a line break counts only once the body is complete; a half
            // line from a failed transfer is never handed out.
            if (s.complete && s.has_unread()) {
                return s.body.take_rest();
            }
            return std::nullopt;
        }
        s.pump();
    }
}

std::optional<std::string> HttpStream::read_some(std::size_t max_bytes) {
    Impl& s = *impl_;
    while (true) {
        if (s.cancel_requested.load()) {
            s.fail("The request was cancelled.", HttpFailure::cancelled);
            return std::nullopt;
        }
        if (s.has_unread()) {
            return s.body.take(max_bytes);
        }
        if (s.done) {
            return std::nullopt;
        }
        s.pump();
    }
}

std::string HttpStream::read_rest() {
    Impl& s = *impl_;
    while (s.pump()) {
    }
    return s.body.take_rest();
}

void HttpStream::set_read_timeout(std::chrono::milliseconds read_timeout) {
    impl_->request.read_timeout = read_timeout;
}

void HttpStream::cancel() {
    Impl& s = *impl_;
    if (!s.cancel_requested.exchange(true) && s.multi != nullptr) {
        curl_multi_wakeup(s.multi);
    }
}

bool HttpStream::connected() const {
    return impl_->connected.load();
}

bool HttpStream::cancelled() const {
    return impl_->cancel_requested.load();
}

bool HttpStream::timed_out() const {
    return failure() == HttpFailure::timed_out;
}

bool HttpStream::finished() const {
    std::lock_guard lock(impl_->status_mutex);
    return impl_->complete;
}

std::string HttpStream::error() const {
    std::lock_guard lock(impl_->status_mutex);
    return impl_->error;
}

HttpFailure HttpStream::failure() const {
    std::lock_guard lock(impl_->status_mutex);
    return impl_->failure;
}

HttpResponse http_request(const HttpRequest& request) {
    auto stream = HttpStream::open(request);
    HttpResponse response;
    response.body = stream->read_rest();
    response.status = stream->status();
    response.error = stream->error();
    response.cancelled = stream->cancelled();
    response.headers = stream->headers();
    if (!response.error.empty()) {
        response.body.clear();
    }
    return response;
}

}  // namespace quellor::net
