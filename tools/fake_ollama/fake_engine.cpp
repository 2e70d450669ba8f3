#include "fake_ollama/fake_engine.h"

#include "config/ollama_host.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>

#include "fake_ollama/canned_replies.h"

namespace quellor::fakes {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr const char* NDJSON_TYPE = "application/x-ndjson";
constexpr std::int64_t LOAD_DURATION_NS = 1'334'875;

// The engine is written in Go, whose encoder escapes <, > and & and replaces invalid UTF-8.
std::string go_json(const Json& value) {
    const std::string plain = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(plain.size());
    for (char c : plain) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256 failed");
    }
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// Seconds-precision "YYYY-MM-DDTHH:MM:SS" of `t` in UTC or local time, with the nanoseconds
// and the offset from UTC in minutes.
std::string timestamp_parts(std::chrono::system_clock::time_point t, bool local, long long& nanos,
                            long& offset_min) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    nanos = static_cast<long long>(ns % 1'000'000'000);
    std::tm tm{};
    if (local) {
        localtime_r(&secs, &tm);
    } else {
        gmtime_r(&secs, &tm);
    }
    offset_min = tm.tm_gmtoff / 60;
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
    return head;
}

// "2025-10-26T17:15:24.097767Z": UTC with nanoseconds, trailing zeros dropped (Go's RFC3339Nano).
std::string utc_timestamp(std::chrono::system_clock::time_point t) {
    long long nanos = 0;
    long offset_min = 0;
    std::string text = timestamp_parts(t, false, nanos, offset_min);
    if (nanos != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%09lld", nanos);
        std::string fraction = frac;
        text += fraction.substr(0, fraction.find_last_not_of('0') + 1);
    }
    return text + "Z";
}

// "2025-10-26T10:15:24.097767123-07:00": local time with fraction and offset, as /api/tags has.
std::string local_timestamp(std::chrono::system_clock::time_point t) {
    long long nanos = 0;
    long offset_min = 0;
    const std::string head = timestamp_parts(t, true, nanos, offset_min);
    char tail[64];
    std::snprintf(tail, sizeof tail, ".%09lld%c%02ld:%02ld", nanos, offset_min < 0 ? '-' : '+',
                  std::labs(offset_min) / 60, std::labs(offset_min) % 60);
    return head + tail;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

void set_error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(go_json(Json{{"error", message}}), JSON_TYPE);
}

// Where to cut a line so the two network chunks do not line up with it: inside the first
// multibyte character when there is one, else in the middle.
std::size_t awkward_cut(const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (static_cast<unsigned char>(line[i]) >= 0xC0) {
            return i + 1;
        }
    }
    return std::max<std::size_t>(1, line.size() / 2);
}

// Writes NDJSON lines to a chunked reply, cutting them into network chunks that do not match
// the lines when asked to. Runs on the server worker thread serving the request.
class LineWriter {
  public:
    LineWriter(httplib::DataSink& sink, bool split) : sink_(sink), split_(split) {}

    // `next_at_once`: the next line follows without a pause, so this one may be held back and
    // sent together with it.
    bool put(const std::string& line, bool next_at_once) {
        const std::size_t mode = split_ ? index_++ % 3 : 3;
        std::string head = std::move(carry_);
        carry_.clear();
        switch (mode) {
            case 0: {
                const std::size_t cut = awkward_cut(line);
                return write(head + line.substr(0, cut)) && write(line.substr(cut));
            }
            case 1:
                if (next_at_once) {
                    carry_ = head + line;
                    return true;
                }
                return write(head + line);
            case 2:
                return write(head + line.substr(0, line.size() - 1)) && write("\n");
            default:
                return write(head + line);
        }
    }

    bool flush() {
        std::string rest = std::move(carry_);
        carry_.clear();
        return rest.empty() || write(rest);
    }

  private:
    bool write(const std::string& bytes) {
        if (bytes.empty()) {
            return true;
        }
        return sink_.is_writable() && sink_.write(bytes.data(), bytes.size());
    }

    httplib::DataSink& sink_;
    bool split_;
    std::size_t index_ = 0;
    std::string carry_;
};

// Closes every accepted connection of the server listening on `port`. cpp-httplib offers no
// handle on them and would keep a connection that is half-way through sending its request (and
// so the stop) waiting for its 5 s read timeout. Works on a duplicate descriptor, so one that is
// closed and reused meanwhile is never touched.
void shutdown_connections(int port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') {
            fds.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    for (int fd : fds) {
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            continue;
        }
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        int local_port = -1;
        if (::getsockname(dup, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
            if (local.ss_family == AF_INET) {
                local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
            } else if (local.ss_family == AF_INET6) {
                local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
            }
        }
        // Accepted connections share the listener's local port; our own clients never do.
        if (local_port == port &&
            ::getpeername(dup, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
            ::shutdown(dup, SHUT_RDWR);
        }
        ::close(dup);
    }
}

struct Installed {
    std::string tag;
    std::chrono::system_clock::time_point modified;
};

Json tag_entry(const Installed& m) {
    const std::string digest = sha256_hex(m.tag);
    const std::uint64_t size = 1'000'000'000ULL + std::stoull(digest.substr(0, 8), nullptr, 16);
    std::smatch match;
    std::string parameter_size = "7.2B";
    static const std::regex params(R"((\d+(?:\.\d+)?)[bB](?![a-zA-Z]))");
    if (std::regex_search(m.tag, match, params)) {
        parameter_size = upper(match.str(0));
    }
    std::string quantization = "Q4_K_M";
    static const std::regex quant(R"([qQ]\d(?:_[a-zA-Z0-9]+)*)");
    if (std::regex_search(m.tag, match, quant)) {
        quantization = upper(match.str(0));
    }
    return Json{{"name", m.tag},
                {"model", m.tag},
                {"modified_at", local_timestamp(m.modified)},
                {"size", size},
                {"digest", digest},
                {"details",
                 {{"parent_model", ""},
                  {"format", "gguf"},
                  {"family", "llama"},
                  {"families", {"llama"}},
                  {"parameter_size", parameter_size},
                  {"quantization_level", quantization}}}};
}

// Parses a request body as a JSON object; answers 400 and returns false when it is not one.
bool parse_body(const httplib::Request& req, httplib::Response& res, Json& body) {
    if (req.body.empty()) {
        set_error(res, 400, "missing request body");
        return false;
    }
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        set_error(res, 400, "invalid request body: not a JSON object");
        return false;
    }
    return true;
}

std::int64_t prompt_tokens(const Json& body) {
    std::size_t chars = 0;
    if (auto it = body.find("messages"); it != body.end() && it->is_array()) {
        for (const auto& m : *it) {
            if (m.is_object() && m.contains("content") && m["content"].is_string()) {
                chars += m["content"].get_ref<const std::string&>().size();
            }
        }
    }
    return static_cast<std::int64_t>(chars / 4 + 1);
}

}  // namespace

struct FakeEngine::Impl {
    std::mutex lifecycle_mu;  // serialises start and stop
    mutable std::mutex mu;
    std::condition_variable stop_cv;
    mutable std::condition_variable requests_cv;

    bool stopping = false;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;
    std::string host = "127.0.0.1";

    std::vector<Installed> installed;  // newest first
    std::deque<ChatScript> chat_queue;
    std::optional<ChatScript> default_chat;
    milliseconds canned_delay{0};
    PullScript pull;
    milliseconds version_delay{0};
    std::vector<Json> chat_requests;
    std::vector<Json> pull_requests;
    std::map<std::string, int> counts;

    // Waits for `d` unless the server stops first; false when it stopped.
    bool pause(milliseconds d) {
        std::unique_lock lock(mu);
        if (d.count() > 0) {
            stop_cv.wait_for(lock, d, [this] { return stopping; });
        }
        return !stopping;
    }

    bool is_installed(const std::string& tag) const {
        std::lock_guard lock(mu);
        return std::any_of(installed.begin(), installed.end(),
                           [&](const Installed& m) { return m.tag == tag; });
    }

    void install(const std::string& tag) {
        std::lock_guard lock(mu);
        std::erase_if(installed, [&](const Installed& m) { return m.tag == tag; });
        installed.insert(installed.begin(), Installed{tag, std::chrono::system_clock::now()});
    }

    void routes(httplib::Server& svr) {
        // The engine keeps writing to a slow reader as long as it reads at all; only stop() cuts
        // a connection off (it shuts the sockets down, which ends a blocked write at once).
        svr.set_write_timeout(std::chrono::minutes(2));
        svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mu);
            ++counts[req.path];
            return httplib::Server::HandlerResponse::Unhandled;
        });
        svr.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (res.status == 404 && res.body.empty() && !res.content_provider_) {
                    res.set_content("404 page not found", "text/plain");
                    return httplib::Server::HandlerResponse::Handled;
                }
                return httplib::Server::HandlerResponse::Unhandled;
            }));
        svr.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
                std::string what = "internal error";
                try {
                    if (ep) {
                        std::rethrow_exception(ep);
                    }
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                set_error(res, 500, what);
            });

        svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("Ollama is running", "text/plain; charset=utf-8");
        });
        svr.Get("/api/version", [this](const httplib::Request&, httplib::Response& res) {
            milliseconds delay;
            {
                std::lock_guard lock(mu);
                delay = version_delay;
            }
            pause(delay);
            res.set_content(go_json(Json{{"version", FAKE_ENGINE_VERSION}}), JSON_TYPE);
        });
        svr.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
            Json models = Json::array();
            {
                std::lock_guard lock(mu);
                for (const auto& m : installed) {
                    models.push_back(tag_entry(m));
                }
            }
            res.set_content(go_json(Json{{"models", models}}), JSON_TYPE);
        });
        svr.Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
            handle_chat(req, res);
        });
        svr.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
            handle_pull(req, res);
        });
    }

    void handle_chat(const httplib::Request& req, httplib::Response& res) {
        const auto started = Clock::now();
        Json body;
        if (!parse_body(req, res, body)) {
            return;
        }
        {
            std::lock_guard lock(mu);
            chat_requests.push_back(body);
        }
        requests_cv.notify_all();

        const auto model_it = body.find("model");
        if (model_it == body.end() || !model_it->is_string() || model_it->empty()) {
            set_error(res, 400, "model is required");
            return;
        }
        const std::string model = model_it->get<std::string>();
        bool stream = true;
        if (auto it = body.find("stream"); it != body.end() && !it->is_null()) {
            if (!it->is_boolean()) {
                set_error(res, 400, "invalid value for \"stream\": expected a boolean");
                return;
            }
            stream = it->get<bool>();
        }
        if (!is_installed(model)) {
            set_error(res, 404, "model \"" + model + "\" not found, try pulling it first");
            return;
        }

        ChatScript script;
        bool canned = false;
        {
            std::lock_guard lock(mu);
            if (!chat_queue.empty()) {
                script = std::move(chat_queue.front());
                chat_queue.pop_front();
            } else if (default_chat) {
                script = *default_chat;
            } else {
                canned = true;
                // A single canned answer comes at once; the pause only paces a stream.
                script.delay_between = stream ? canned_delay : milliseconds(0);
            }
        }
        if (canned) {
            script.fragments = canned_reply(body);
            const auto options = body.find("options");
            if (options != body.end() && options->is_object() && options->contains("num_predict") &&
                (*options)["num_predict"].is_number_integer()) {
                const auto limit = (*options)["num_predict"].get<std::int64_t>();
                if (limit > 0 && static_cast<std::int64_t>(script.fragments.size()) > limit) {
                    script.fragments.resize(static_cast<std::size_t>(limit));
                    script.done_reason = "length";
                }
            }
        }

        if (!pause(script.delay_before_first)) {
            set_error(res, 503, "server is shutting down");
            return;
        }
        if (script.error_status != 0) {
            set_error(res, script.error_status, script.error_text);
            return;
        }
        const std::int64_t prompt_count = prompt_tokens(body);
        auto final_object = [=](const ChatScript& s) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started)
                    .count();
            const auto eval_count = static_cast<std::int64_t>(s.fragments.size());
            const std::int64_t prompt_ns = prompt_count * 250'000;
            const std::int64_t eval_ns = std::max<std::int64_t>(elapsed, eval_count * 20'000'000);
            return Json{{"model", model},
                        {"created_at", utc_timestamp(std::chrono::system_clock::now())},
                        {"message", {{"role", "assistant"}, {"content", ""}}},
                        {"done", true},
                        {"done_reason", s.done_reason},
                        {"total_duration", LOAD_DURATION_NS + prompt_ns + eval_ns},
                        {"load_duration", LOAD_DURATION_NS},
                        {"prompt_eval_count", prompt_count},
                        {"prompt_eval_duration", prompt_ns},
                        {"eval_count", eval_count},
                        {"eval_duration", eval_ns}};
        };

        if (!stream) {
            answer_single(res, script, final_object(script));
            return;
        }
        res.set_chunked_content_provider(
            NDJSON_TYPE, [this, script, model, final_object](std::size_t, httplib::DataSink& sink) {
                LineWriter out(sink, script.split_writes);
                const bool end_line = script.ending == ChatScript::Ending::Done ||
                                      script.ending == ChatScript::Ending::ErrorLine;
                const bool pauses = script.delay_between.count() > 0;
                const bool raw = !script.raw_lines.empty();
                const std::size_t count = raw ? script.raw_lines.size() : script.fragments.size();
                for (std::size_t i = 0; i < count; ++i) {
                    if (i > 0 && !pause(script.delay_between)) {
                        return false;
                    }
                    const bool last = i + 1 == count;
                    const std::string line =
                        raw ? script.raw_lines[i]
                            : go_json(Json{
                                  {"model", model},
                                  {"created_at", utc_timestamp(std::chrono::system_clock::now())},
                                  {"message",
                                   {{"role", "assistant"}, {"content", script.fragments[i]}}},
                                  {"done", false}});
                    if (!out.put(line + "\n", last ? end_line : !pauses)) {
                        return false;
                    }
                }
                bool ok = true;
                switch (script.ending) {
                    case ChatScript::Ending::Done:
                        ok = out.put(go_json(final_object(script)) + "\n", false);
                        break;
                    case ChatScript::Ending::ErrorLine:
                        ok = out.put(go_json(Json{{"error", script.error_text}}) + "\n", false);
                        break;
                    case ChatScript::Ending::NoDone:
                        break;
                    case ChatScript::Ending::DropConnection:
                        out.flush();
                        return false;  // no terminating chunk: the connection is cut mid-body
                }
                if (!ok || !out.flush()) {
                    return false;
                }
                sink.done();
                return true;
            });
    }

    void answer_single(httplib::Response& res, const ChatScript& script, Json object) {
        std::string content;
        for (const auto& f : script.fragments) {
            content += f;
        }
        const auto gaps = script.fragments.empty() ? 0 : script.fragments.size() - 1;
        if (!pause(script.delay_between * static_cast<int>(gaps))) {
            set_error(res, 503, "server is shutting down");
            return;
        }
        if (script.ending == ChatScript::Ending::ErrorLine) {
            set_error(res, 500, script.error_text);
            return;
        }
        object["message"]["content"] = content;
        if (script.ending == ChatScript::Ending::NoDone) {
            object["done"] = false;
            object.erase("done_reason");
        }
        auto text = std::make_shared<std::string>(go_json(object));
        if (script.ending == ChatScript::Ending::DropConnection) {
            // Announce the whole length, send half, then cut the connection.
            res.set_content_provider(text->size(), JSON_TYPE,
                                     [text](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write(text->data(), text->size() / 2);
                                         return false;
                                     });
            return;
        }
        res.set_content(*text, JSON_TYPE);
    }

    void handle_pull(const httplib::Request& req, httplib::Response& res) {
        Json body;
        if (!parse_body(req, res, body)) {
            return;
        }
        {
            std::lock_guard lock(mu);
            pull_requests.push_back(body);
        }
        std::string tag;
        for (const char* key : {"model", "name"}) {
            if (auto it = body.find(key); it != body.end() && it->is_string() && !it->empty()) {
                tag = it->get<std::string>();
                break;
            }
        }
        if (tag.empty()) {
            set_error(res, 400, "model is required");
            return;
        }
        bool stream = true;
        if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) {
            stream = it->get<bool>();
        }
        PullScript script;
        {
            std::lock_guard lock(mu);
            script = pull;
        }
        if (!stream) {
            if (!pause(script.delay_between * std::max(script.steps, 0))) {
                set_error(res, 503, "server is shutting down");
            } else if (!script.error_text.empty()) {
                set_error(res, 500, script.error_text);
            } else {
                install(tag);
                res.set_content(go_json(Json{{"status", "success"}}), JSON_TYPE);
            }
            return;
        }
        res.set_chunked_content_provider(
            NDJSON_TYPE, [this, script, tag](std::size_t, httplib::DataSink& sink) {
                LineWriter out(sink, true);
                const bool pauses = script.delay_between.count() > 0;
                if (!out.put(go_json(Json{{"status", "pulling manifest"}}) + "\n", !pauses)) {
                    return false;
                }
                if (!script.error_text.empty()) {
                    if (!pause(script.delay_between) ||
                        !out.put(go_json(Json{{"error", script.error_text}}) + "\n", false) ||
                        !out.flush()) {
                        return false;
                    }
                    sink.done();
                    return true;
                }
                const std::string digest = sha256_hex(tag);
                const Json layer_status = "pulling " + digest.substr(0, 12);
                auto progress = [&](std::uint64_t completed) {
                    Json line{{"status", layer_status}, {"digest", "sha256:" + digest}};
                    if (script.total_bytes > 0) {
                        line["total"] = script.total_bytes;
                    }
                    if (completed > 0) {
                        line["completed"] = completed;
                    }
                    return go_json(line) + "\n";
                };
                if (!out.put(progress(0), !pauses)) {
                    return false;
                }
                const int steps = std::max(script.steps, 1);
                for (int k = 1; k <= steps; ++k) {
                    if (!pause(script.delay_between) ||
                        !out.put(progress(script.total_bytes * static_cast<std::uint64_t>(k) /
                                          static_cast<std::uint64_t>(steps)),
                                 k < steps ? !pauses : true)) {
                        return false;
                    }
                }
                if (!out.put(go_json(Json{{"status", "verifying sha256 digest"}}) + "\n",
                             script.verify_delay.count() == 0) ||
                    !pause(script.verify_delay) ||
                    !out.put(go_json(Json{{"status", "writing manifest"}}) + "\n", true)) {
                    return false;
                }
                install(tag);
                if (!out.put(go_json(Json{{"status", "success"}}) + "\n", false) || !out.flush()) {
                    return false;
                }
                sink.done();
                return true;
            });
    }
};

FakeEngine::FakeEngine() : impl_(std::make_unique<Impl>()) {}

FakeEngine::~FakeEngine() {
    stop();
}

int FakeEngine::start(const std::string& host, int port) {
    std::lock_guard life(impl_->lifecycle_mu);
    if (impl_->server) {
        throw std::logic_error("fake engine already running");
    }
    if (!is_loopback_host(host)) {
        throw std::invalid_argument("fake engine serves loopback only, not " + host);
    }
    const std::string bind_host = host == "localhost" ? "127.0.0.1" : host;
    auto server = std::make_unique<httplib::Server>();
    impl_->routes(*server);
    const int bound = port == 0 ? server->bind_to_any_port(bind_host)
                                : (server->bind_to_port(bind_host, port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("fake engine cannot listen on " + bind_host + ":" +
                                 std::to_string(port));
    }
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = false;
        impl_->port = bound;
        impl_->host = bind_host;
    }
    httplib::Server* svr = server.get();
    impl_->listener = std::thread([svr] { svr->listen_after_bind(); });
    // Server::stop() is a no-op until the accept loop runs, so do not hand out a server that a
    // stop() could miss. The loop starts at once; this wait is bounded by a deadline anyway.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!svr->is_running() && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    impl_->server = std::move(server);
    return bound;
}

void FakeEngine::stop() {
    std::lock_guard life(impl_->lifecycle_mu);
    if (!impl_->server) {
        return;
    }
    int port;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        port = impl_->port;
    }
    impl_->stop_cv.notify_all();
    impl_->server->stop();
    shutdown_connections(port);
    if (impl_->listener.joinable()) {
        impl_->listener.join();
    }
    impl_->server.reset();
}

int FakeEngine::port() const {
    std::lock_guard lock(impl_->mu);
    return impl_->port;
}

std::string FakeEngine::base_url() const {
    std::lock_guard lock(impl_->mu);
    return config::OllamaHost{"http", impl_->host, impl_->port}.url();
}

void FakeEngine::set_installed(std::vector<std::string> tags) {
    std::lock_guard lock(impl_->mu);
    impl_->installed.clear();
    auto when = std::chrono::system_clock::now();
    for (auto& tag : tags) {
        impl_->installed.push_back(Installed{std::move(tag), when});
        when -= std::chrono::minutes(1);
    }
}

std::vector<std::string> FakeEngine::installed() const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> tags;
    for (const auto& m : impl_->installed) {
        tags.push_back(m.tag);
    }
    return tags;
}

void FakeEngine::queue_chat(ChatScript s) {
    std::lock_guard lock(impl_->mu);
    impl_->chat_queue.push_back(std::move(s));
}

void FakeEngine::set_default_chat(ChatScript s) {
    std::lock_guard lock(impl_->mu);
    impl_->default_chat = std::move(s);
}

void FakeEngine::clear_default_chat() {
    std::lock_guard lock(impl_->mu);
    impl_->default_chat.reset();
}

void FakeEngine::set_canned_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(impl_->mu);
    impl_->canned_delay = d;
}

void FakeEngine::set_pull(PullScript s) {
    std::lock_guard lock(impl_->mu);
    impl_->pull = std::move(s);
}

void FakeEngine::set_version_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(impl_->mu);
    impl_->version_delay = d;
}

std::vector<nlohmann::ordered_json> FakeEngine::chat_requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->chat_requests;
}

std::vector<nlohmann::ordered_json> FakeEngine::pull_requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pull_requests;
}

int FakeEngine::request_count(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

bool FakeEngine::wait_for_chat_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->requests_cv.wait_for(lock, timeout,
                                       [&] { return impl_->chat_requests.size() >= n; });
}

}  // namespace quellor::fakes
