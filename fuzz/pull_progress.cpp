// The engine's streamed /api/pull answer: any bytes, cut anywhere, give the same progress updates
// as in one piece, fail only with the engine error, and never report more than 100 %.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "engine/model_download.h"
#include "engine/ollama_client.h"
#include "net/line_buffer.h"
#include "support/fuzz_support.h"

using quellor::engine::EngineError;
using quellor::engine::PullLineDecoder;
using quellor::engine::PullProgress;
using quellor::net::LineBuffer;

namespace {

struct Outcome {
    std::vector<std::string> statuses;
    std::vector<std::optional<double>> percents;
    bool succeeded = false;
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
};

// Reads a complete body the way PullStreamReader does, stopping at "success".
Outcome read_stream(const std::vector<std::string>& pieces) {
    Outcome out;
    LineBuffer buffer;
    PullLineDecoder decoder;
    auto take = [&](const std::string& line) {
        if (std::optional<PullProgress> progress = decoder.decode(line)) {
            out.statuses.push_back(progress->status);
            out.percents.push_back(progress->percent);
        }
        return decoder.succeeded();
    };
    try {
        for (const auto& piece : pieces) {
            buffer.append(piece);
            while (auto line = buffer.next_line()) {
                if (take(*line)) {
                    out.succeeded = true;
                    return out;
                }
            }
        }
        if (buffer.has_unread() && take(buffer.take_rest())) {
            out.succeeded = true;
        }
    } catch (const EngineError& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto seed = in.ConsumeIntegral<std::uint32_t>();
    const auto longest = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string body = in.ConsumeRemainingBytesAsString();

    const Outcome whole = read_stream({body});
    const Outcome pieces = read_stream(quellor::fuzz::cut(body, seed, longest));
    FUZZ_CHECK(whole == pieces, "split reads differ");
    for (const auto& percent : whole.percents) {
        FUZZ_CHECK(!percent || (*percent >= 0.0 && *percent <= 100.0), "percent out of range");
    }
    if (whole.error) {
        FUZZ_CHECK(!whole.error->empty(), "empty error text");
    }
    return 0;
}
