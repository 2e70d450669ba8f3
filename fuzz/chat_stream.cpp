// The engine's streamed chat answer: bytes cut into network-sized pieces at arbitrary points
// are turned into lines and text fragments exactly as when they arrive in one piece, and a
// well-formed stream's fragments joined are its content.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "config/json_format.h"
#include "engine/ollama_client.h"
#include "net/line_buffer.h"
#include "support/fuzz_support.h"

using quellor::config::Json;
using quellor::engine::ChatLineDecoder;
using quellor::engine::EngineError;
using quellor::net::LineBuffer;

namespace {

struct Outcome {
    std::vector<std::string> fragments;
    bool completed = false;
    std::string done_reason;
    std::optional<std::string> error;

    std::string joined() const {
        std::string all;
        for (const auto& f : fragments) {
            all += f;
        }
        return all;
    }
    bool operator==(const Outcome&) const = default;
};

// Reads a complete body the way ChatStreamReader does: line by line as pieces arrive, the last
// line without a break once the body is complete, stopping at the final object.
Outcome read_stream(const std::vector<std::string>& pieces) {
    Outcome out;
    LineBuffer buffer;
    ChatLineDecoder decoder;
    auto take = [&](const std::string& line) {
        std::string fragment = decoder.decode(line);
        if (!fragment.empty()) {
            out.fragments.push_back(std::move(fragment));
        }
        return decoder.completed();
    };
    try {
        for (const auto& piece : pieces) {
            buffer.append(piece);
            while (auto line = buffer.next_line()) {
                if (take(*line)) {
                    out.completed = true;
                    out.done_reason = decoder.done_reason();
                    return out;
                }
            }
        }
        if (buffer.has_unread() && take(buffer.take_rest())) {
            out.completed = true;
            out.done_reason = decoder.done_reason();
        }
    } catch (const EngineError& e) {
        out.error = e.what();
    }
    return out;
}

std::string describe(const Outcome& o) {
    std::string text =
        "fragments=" + Json(o.fragments).dump(-1, ' ', true, Json::error_handler_t::replace);
    text += " completed=" + std::to_string(o.completed) + " reason=" + o.done_reason;
    text += " error=" + o.error.value_or("-");
    return text;
}

// A stream as the engine writes it: one object per content piece, then the final object.
std::string render(FuzzedDataProvider& in, std::string& expected) {
    std::string body;
    const bool crlf = in.ConsumeBool();
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < count; ++i) {
        Json line = Json::object();
        line["model"] = "m";
        line["created_at"] = "2024-01-01T00:00:00Z";
        line["message"] = {{"role", "assistant"}, {"content", in.ConsumeRandomLengthString(64)}};
        line["done"] = false;
        const std::string text =
            line.dump(-1, ' ', in.ConsumeBool(), Json::error_handler_t::replace);
        expected += Json::parse(text)["message"]["content"].get<std::string>();
        body += text + (crlf ? "\r\n" : "\n");
        if (in.ConsumeBool()) {
            body += crlf ? "\r\n" : " \n";  // blank lines between objects are ignored
        }
    }
    Json last = Json::object();
    last["model"] = "m";
    last["message"] = {{"role", "assistant"}, {"content", ""}};
    last["done"] = true;
    last["done_reason"] = "stop";
    body += last.dump();
    if (in.ConsumeBool()) {
        body += crlf ? "\r\n" : "\n";
    }
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool well_formed = in.ConsumeBool();
    const auto seed = in.ConsumeIntegral<std::uint32_t>();
    const auto longest = in.ConsumeIntegralInRange<std::size_t>(1, 64);

    std::string expected;
    const std::string body =
        well_formed ? render(in, expected) : in.ConsumeRemainingBytesAsString();

    const Outcome whole = read_stream({body});
    const Outcome pieces = read_stream(quellor::fuzz::cut(body, seed, longest));
    FUZZ_CHECK(whole == pieces, "whole: " + describe(whole) + "\npieces: " + describe(pieces));
    for (const auto& fragment : whole.fragments) {
        FUZZ_CHECK(!fragment.empty(), describe(whole));
    }
    if (well_formed) {
        FUZZ_CHECK(!whole.error && whole.completed && whole.done_reason == "stop", describe(whole));
        FUZZ_CHECK(whole.joined() == expected, describe(whole));
    }
    return 0;
}
