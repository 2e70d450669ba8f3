#include "engine/ollama_client.h"

#include <cstdint>
#include <limits>

#include "engine/engine_control.h"

namespace quellor::engine {

namespace {
// A real reply line is a few hundred bytes; a line without end means a broken engine.
constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;

const char* reason_phrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Error";
    }
}

net::HttpRequest chat_http_request(const ChatRequest& request, bool stream) {
    net::HttpRequest http = net::json_post(ollama_url() + "/api/chat",
                                           chat_request_body(request, stream), request.timeout);
    http.connect_timeout = request.timeout;
    // A long reply is many small lines; only one line at a time is held, and that one is capped.
    http.max_body_bytes = std::numeric_limits<std::size_t>::max();
    http.max_line_bytes = kMaxLineBytes;
    return http;
}

// Turns a stream that failed into the matching EngineError. Only a failure to reach the engine
// counts as a connection failure. Once a successful answer has begun, a connection that breaks
// off is an answer that ended early, whatever the transport says.
[[noreturn]] void throw_failed_exchange(const net::HttpStream& stream, bool answer_begun) {
    switch (stream.failure()) {
        case net::HttpFailure::cancelled:
            throw EngineError("The request was cancelled.", false);
        case net::HttpFailure::line_too_long:
            throw EngineError("The local AI engine sent a line longer than " +
                                  std::to_string(kMaxLineBytes / (1024 * 1024)) +
                                  " MiB; the reply was stopped.",
                              false);
        case net::HttpFailure::other:
            if (answer_begun) {
                throw EngineError(std::string(INCOMPLETE_RESPONSE_TEXT), false, true);
            }
            break;
        default:
            break;
    }
    const std::string error = stream.error();
    throw EngineError(error.empty() ? "No answer from the local AI engine." : error,
                      !stream.connected());
}

bool is_success(int status) {
    return status >= 200 && status < 300;
}

std::string content_of(const Json& object) {
    const auto message = object.find("message");
    if (message == object.end() || !message->is_object()) {
        return {};
    }
    const auto content = message->find("content");
    return content != message->end() && content->is_string() ? content->get<std::string>()
                                                             : std::string();
}

// Only `true` ends the stream; null, 0, "true" or anything else of another type does not.
bool is_done(const Json& object) {
    const auto done = object.find("done");
    return done != object.end() && done->is_boolean() && done->get<bool>();
}

std::optional<long long> count_field(const Json& object, const char* key) {
    const auto value = object.find(key);
    if (value == object.end()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return static_cast<long long>(number);
    }
    if (value->is_number_integer() && value->get<long long>() >= 0) {
        return value->get<long long>();
    }
    return std::nullopt;
}

}  // namespace

DoneFigures done_figures(const Json& done_object) {
    if (!done_object.is_object()) {
        return {};
    }
    return {count_field(done_object, "eval_count"), count_field(done_object, "eval_duration"),
            count_field(done_object, "prompt_eval_count")};
}

std::string engine_error_text(const Json& object) {
    const auto error = object.find("error");
    if (error == object.end() || error->is_null()) {
        return {};
    }
    const std::string text = error->is_string() ? error->get<std::string>() : std::string();
    return text.empty() ? "The local AI engine reported an error." : text;
}

std::string describe_http_status(int status) {
    return "HTTP " + std::to_string(status) + " (" + reason_phrase(status) +
           ") from the local AI engine.";
}

Json chat_request_body(const ChatRequest& request, bool stream) {
    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = request.messages;
    body["stream"] = stream;
    if (request.format) {
        body["format"] = *request.format;
    }
    body["options"] = request.options;
    return body;
}

std::shared_ptr<net::HttpStream> open_chat_stream(const ChatRequest& request) {
    return net::HttpStream::open(chat_http_request(request, true));
}

std::string ChatLineDecoder::decode(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        return {};
    }
    const Json object = config::parse_json_or_discarded(line);
    if (object.is_discarded() || !object.is_object()) {
        throw EngineError("The local AI engine sent an answer that could not be read.", false);
    }
    if (std::string error = engine_error_text(object); !error.empty()) {
        throw EngineError(error, false);
    }
    std::string fragment = content_of(object);
    if (is_done(object)) {
        completed_ = true;
        if (const auto reason = object.find("done_reason");
            reason != object.end() && reason->is_string()) {
            done_reason_ = reason->get<std::string>();
        }
        figures_ = done_figures(object);
    }
    return fragment;
}

ChatStreamReader::ChatStreamReader(std::shared_ptr<net::HttpStream> stream)
    : stream_(std::move(stream)) {}

std::optional<std::string> ChatStreamReader::next_fragment() {
    if (lines_.completed()) {
        return std::nullopt;
    }
    if (!started_) {
        started_ = true;
        if (!stream_->wait_for_headers()) {
            if (stream_->cancelled()) {
                return std::nullopt;
            }
            // A success status that arrived before the failure means the answer had begun.
            throw_failed_exchange(*stream_, is_success(stream_->status()));
        }
        if (!is_success(stream_->status())) {
            throw EngineError(describe_http_status(stream_->status()), true);
        }
    }
    while (auto line = stream_->next_line()) {
        std::string fragment = lines_.decode(*line);
        if (lines_.completed()) {
            // The last object may still carry text; hand it out before reporting the end.
            if (!fragment.empty()) {
                return fragment;
            }
            return std::nullopt;
        }
        if (!fragment.empty()) {
            return fragment;
        }
    }
    if (stream_->cancelled()) {
        return std::nullopt;
    }
    if (!stream_->finished()) {
        throw_failed_exchange(*stream_, true);
    }
    throw EngineError(std::string(INCOMPLETE_RESPONSE_TEXT), false, true);
}

std::string chat_once(const ChatRequest& request,
                      const std::function<void(std::shared_ptr<net::HttpStream>)>& on_open) {
    net::HttpRequest http = chat_http_request(request, false);
    http.max_body_bytes = 64u * 1024 * 1024;
    auto stream = net::HttpStream::open(http);
    if (on_open) {
        on_open(stream);
    }
    const std::string body = stream->read_rest();
    if (!stream->finished()) {
        throw_failed_exchange(*stream, is_success(stream->status()));
    }
    if (!is_success(stream->status())) {
        throw EngineError(describe_http_status(stream->status()), true);
    }
    const Json object = config::parse_json_or_discarded(body);
    if (object.is_discarded() || !object.is_object()) {
        throw EngineError("The local AI engine sent an answer that could not be read.", false);
    }
    if (std::string error = engine_error_text(object); !error.empty()) {
        throw EngineError(error, false);
    }
    return content_of(object);
}

}  // namespace quellor::engine
