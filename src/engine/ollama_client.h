#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/json_format.h"
#include "config/user_error.h"
#include "net/http_client.h"

namespace quellor::engine {

using config::Json;

// A failed engine exchange; the message is the reason, fit to show after
// sanitize_model_display_text. `connection_failure` tells an unreachable engine, a connect
// timeout or an HTTP error status apart from a broken or incomplete answer.
class EngineError : public config::UserError {
  public:
    EngineError(const std::string& reason, bool connection_failure, bool incomplete = false)
        : config::UserError(reason),
          connection_failure_(connection_failure),
          incomplete_(incomplete) {}
    bool connection_failure() const { return connection_failure_; }
    // The stream ended cleanly but without its final `done` object.
    bool incomplete() const { return incomplete_; }

  private:
    bool connection_failure_;
    bool incomplete_;
};

// The reason given when an answer breaks off before its end.
inline constexpr std::string_view INCOMPLETE_RESPONSE_TEXT =
    "The local AI response ended before completion.";

// The engine's own error text of an {"error": ...} object; empty when the object has none.
std::string engine_error_text(const Json& object);

// "HTTP 404 (Not Found)" style description of an error status.
std::string describe_http_status(int status);

// One /api/chat request. `messages` is a list of {role, content}; `options` holds num_ctx,
// num_predict, temperature as the caller needs.
struct ChatRequest {
    std::string model;
    Json messages = Json::array();
    Json options = Json::object();
    std::optional<std::string> format;  // "json" for a JSON answer
    std::chrono::milliseconds timeout = std::chrono::seconds(1200);
};

Json chat_request_body(const ChatRequest& request, bool stream);

// Opens a streamed /api/chat request. The returned stream can be cancelled from another
// thread (Stop); read it with ChatStreamReader.
std::shared_ptr<net::HttpStream> open_chat_stream(const ChatRequest& request);

// What the final `done` object says about the work: generated tokens, the time spent
// generating them (nanoseconds) and the prompt tokens evaluated. Each is none when the engine
// left it out or sent something other than a whole number of zero or more.
struct DoneFigures {
    std::optional<long long> eval_count;
    std::optional<long long> eval_duration_ns;
    std::optional<long long> prompt_eval_count;
};
DoneFigures done_figures(const Json& done_object);

// The network-free half of a streamed chat answer: turns each received line into the text
// fragment it carries. Throws EngineError for an {"error": ...} line or a line that is no JSON
// object; completed() once the final `done` object was read.
class ChatLineDecoder {
  public:
    // The line's text fragment; empty for a blank line or an object without text.
    std::string decode(const std::string& line);
    bool completed() const { return completed_; }
    const std::string& done_reason() const { return done_reason_; }
    // The figures of the final object; all none before it arrives.
    const DoneFigures& figures() const { return figures_; }

  private:
    bool completed_ = false;
    std::string done_reason_;
    DoneFigures figures_;
};

// Reads a streamed chat answer: each call gives the next text fragment until the final object.
// Throws EngineError on an HTTP error status, an {"error": ...} line, a broken line or a stream
// that ends without `done`. Returns none when the stream completed (or was cancelled).
class ChatStreamReader {
  public:
    explicit ChatStreamReader(std::shared_ptr<net::HttpStream> stream);
    std::optional<std::string> next_fragment();
    bool completed() const { return lines_.completed(); }
    const std::string& done_reason() const { return lines_.done_reason(); }
    const DoneFigures& figures() const { return lines_.figures(); }

  private:
    std::shared_ptr<net::HttpStream> stream_;
    bool started_ = false;
    ChatLineDecoder lines_;
};

// A single-answer /api/chat exchange (stream false): the answer's message.content.
// Throws EngineError. `on_open` receives the open stream before the blocking read, so another
// thread can cancel it; a cancelled exchange throws EngineError too.
std::string chat_once(const ChatRequest& request,
                      const std::function<void(std::shared_ptr<net::HttpStream>)>& on_open = {});

}  // namespace quellor::engine
