#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_ollama/listen_address.h"

namespace quellor::fakes {

// How one /api/chat request is answered.
struct ChatScript {
    std::vector<std::string> fragments{"Hello", " there", "."};
    // Non-empty: these lines are sent as they are (each followed by a line break) in place of
    // the fragments' objects, to play an engine that sends odd or broken lines. The ending
    // follows as usual.
    std::vector<std::string> raw_lines;
    // Silent pause before anything is sent (not even the status line).
    std::chrono::milliseconds delay_before_first{0};
    std::chrono::milliseconds delay_between{0};  // between fragments
    enum class Ending { Done, ErrorLine, NoDone, DropConnection } ending = Ending::Done;
    // ErrorLine: {"error": error_text} after the fragments, status stays 200. A single answer
    // ("stream": false) turns it into a 500 with that error body.
    std::string error_text;
    // Non-zero: answer this status with {"error": error_text} before any byte (e.g. 500, 503).
    int error_status = 0;
    std::string done_reason = "stop";
    // Cut the stream so that network chunks do not line up with lines: a line split in two
    // (sometimes inside a multibyte UTF-8 character), a newline sent on its own, several lines
    // in one write.
    bool split_writes = true;
};

// How /api/pull requests are answered (every pull, until changed).
struct PullScript {
    std::uint64_t total_bytes = 2'000'000;
    int steps = 4;
    std::chrono::milliseconds delay_between{0};
    // Silence after "verifying sha256 digest", as while the engine hashes a large file.
    std::chrono::milliseconds verify_delay{0};
    // Non-empty: the stream ends with {"error": ...} after "pulling manifest" (still HTTP 200).
    std::string error_text;
};

// A scriptable stand-in for the local engine: a real HTTP server on loopback speaking the
// engine's API. The server runs on its own listener thread plus a worker pool; every public
// method is thread-safe and may be called from any thread.
class FakeEngine {
  public:
    FakeEngine();
    ~FakeEngine();  // stops the server and joins its threads
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // Binds and starts serving; port 0 picks a free port. Returns the bound port. Throws
    // std::runtime_error when it cannot bind, std::logic_error when already running.
    int start(const std::string& host = "127.0.0.1", int port = 0);
    // Idempotent. Returns promptly even while a reply is in a long pause or a client is
    // connected: pauses are cut short and streams in progress are cut off.
    void stop();

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // /api/tags content, newest first (name and model are both the tag).
    void set_installed(std::vector<std::string> tags);
    std::vector<std::string> installed() const;

    void queue_chat(ChatScript s);        // consumed in order by streamed and single requests
    void set_default_chat(ChatScript s);  // used when the queue is empty
    void clear_default_chat();            // back to the built-in canned replies
    // Pause between fragments of the built-in canned replies (0 unless set).
    void set_canned_delay(std::chrono::milliseconds d);
    void set_pull(PullScript s);
    void set_version_delay(std::chrono::milliseconds d);  // /api/version answers late

    std::vector<nlohmann::ordered_json> chat_requests() const;  // every /api/chat body, in order
    std::vector<nlohmann::ordered_json> pull_requests() const;
    int request_count(const std::string& path) const;
    // Waits (without polling) until at least n chat bodies arrived; false on timeout.
    bool wait_for_chat_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The version string /api/version reports.
inline constexpr const char* FAKE_ENGINE_VERSION = "0.12.6";

}  // namespace quellor::fakes
