#include "engine/model_download.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/model_choices.h"
#include "config/number_text.h"
#include "config/worker_pool.h"
#include "engine/engine_control.h"
#include "engine/ollama_client.h"

namespace quellor::engine {

namespace {

constexpr double kBytesPerGiB = 1073741824.0;
constexpr double kBytesPerMiB = 1048576.0;

// A byte count as the engine sends it; wrong types and negative values count as missing.
std::optional<std::uint64_t> byte_count(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        return value < 0 ? std::nullopt : std::optional<std::uint64_t>(value);
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (!std::isfinite(value) || value < 0 || value >= 1.8e19) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

[[noreturn]] void throw_broken_stream(const net::HttpStream& stream) {
    const std::string error = stream.error();
    throw EngineError(error.empty() ? "No answer from the local AI engine." : error,
                      !stream.connected());
}

std::string speed_text(double bytes_per_second) {
    if (bytes_per_second >= kBytesPerMiB) {
        return config::fixed_decimals(bytes_per_second / kBytesPerMiB, 1) + " MB/s";
    }
    return config::fixed_decimals(bytes_per_second / 1024.0, 0) + " KB/s";
}

std::string time_left_text(std::chrono::seconds left) {
    const long long seconds = left.count();
    if (seconds < 60) {
        return "less than a minute left";
    }
    const long long minutes = (seconds + 59) / 60;
    if (minutes < 60) {
        return "about " + std::to_string(minutes) + " min left";
    }
    return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
           " min left";
}

}  // namespace

std::optional<PullProgress> PullLineDecoder::decode(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        return std::nullopt;
    }
    const Json object = config::parse_json_or_discarded(line);
    if (object.is_discarded()) {
        throw EngineError("The local AI engine sent an answer that could not be read.", false);
    }
    if (!object.is_object()) {
        return std::nullopt;
    }
    if (std::string error = engine_error_text(object); !error.empty()) {
        throw EngineError(error, false);
    }
    const auto status = object.find("status");
    const bool has_status = status != object.end() && status->is_string();
    if (has_status && status->get<std::string>() == "success") {
        succeeded_ = true;
        return std::nullopt;
    }
    PullProgress progress;
    progress.status = config::sanitize_model_display_text(
        has_status ? status->get<std::string>() : std::string("Downloading..."));
    progress.total = byte_count(object, "total");
    progress.completed = byte_count(object, "completed");
    if (progress.total && *progress.total > 0 && progress.completed) {
        progress.percent = std::min(100.0, static_cast<double>(*progress.completed) /
                                               static_cast<double>(*progress.total) * 100.0);
    }
    return progress;
}

PullStreamReader::PullStreamReader(std::shared_ptr<net::HttpStream> stream)
    : stream_(std::move(stream)) {}

std::optional<PullProgress> PullStreamReader::next() {
    if (lines_.succeeded()) {
        return std::nullopt;
    }
    if (!started_) {
        started_ = true;
        if (!stream_->wait_for_headers()) {
            if (stream_->cancelled()) {
                return std::nullopt;
            }
            throw_broken_stream(*stream_);
        }
        if (stream_->status() < 200 || stream_->status() >= 300) {
            // The engine explains a refused pull in an {"error": ...} body.
            const auto first = stream_->next_line();
            const Json body = config::parse_json_or_discarded(first.value_or(""));
            std::string error = body.is_object() ? engine_error_text(body) : std::string();
            throw EngineError(error.empty() ? describe_http_status(stream_->status()) : error,
                              true);
        }
    }
    while (auto line = stream_->next_line()) {
        std::optional<PullProgress> progress = lines_.decode(*line);
        if (lines_.succeeded()) {
            return std::nullopt;
        }
        if (progress) {
            return progress;
        }
    }
    if (stream_->cancelled()) {
        return std::nullopt;
    }
    if (!stream_->finished()) {
        throw_broken_stream(*stream_);
    }
    throw EngineError("The download ended before it was complete.", false, true);
}

bool pull_status_is_after_transfer(const std::string& status) {
    return status.starts_with("verifying ") || status == "writing manifest" ||
           status.starts_with("removing ");
}

std::string stalled_download_message(std::chrono::milliseconds stall_time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall_time).count();
    return "The download has stalled: nothing arrived for " + std::to_string(seconds) +
           " seconds. Choose Try Again to continue where it stopped.";
}

void TransferRate::add(std::uint64_t done, Clock::time_point at) {
    if (!samples_.empty() && (done < samples_.back().first || at < samples_.back().second)) {
        samples_.clear();
    }
    samples_.emplace_back(done, at);
    // Keeps one sample at or before the window's start, so the span covers the whole window.
    while (samples_.size() > 2 && samples_[1].second <= at - window_) {
        samples_.pop_front();
    }
}

std::optional<double> TransferRate::bytes_per_second() const {
    if (samples_.size() < 2) {
        return std::nullopt;
    }
    const auto span =
        std::chrono::duration<double>(samples_.back().second - samples_.front().second);
    if (span.count() < 1.0) {
        return std::nullopt;  // too short to say anything steady
    }
    return static_cast<double>(samples_.back().first - samples_.front().first) / span.count();
}

std::optional<std::chrono::seconds> TransferRate::time_left(std::uint64_t total) const {
    const auto speed = bytes_per_second();
    if (!speed || *speed <= 0 || samples_.empty()) {
        return std::nullopt;
    }
    const std::uint64_t done = samples_.back().first;
    const double remaining = done >= total ? 0.0 : static_cast<double>(total - done);
    return std::chrono::seconds(static_cast<long long>(std::ceil(remaining / *speed)));
}

std::string pull_detail_text(std::uint64_t completed, std::uint64_t total,
                             const TransferRate& rate) {
    std::string text = config::fixed_decimals(static_cast<double>(completed) / kBytesPerGiB, 1) +
                       " GB / " +
                       config::fixed_decimals(static_cast<double>(total) / kBytesPerGiB, 1) + " GB";
    if (const auto speed = rate.bytes_per_second()) {
        text += "  \u2022  " + speed_text(*speed);
        if (const auto left = rate.time_left(total)) {
            text += "  \u2022  " + time_left_text(*left);
        }
    }
    return text;
}

std::optional<std::string> ModelDownload::run(
    const ModelDownloadOptions& options, const Progress& progress,
    const std::function<void(std::shared_ptr<net::HttpStream>)>& on_open) {
    const auto now = [&] {
        return options.clock ? options.clock() : std::chrono::steady_clock::now();
    };
    net::HttpRequest request =
        net::json_post(ollama_url() + "/api/pull", Json{{"model", options.model}, {"stream", true}},
                       options.stall_time);
    request.connect_timeout = options.stall_time;
    // Hours of progress lines: only one line at a time is held.
    request.max_body_bytes = std::numeric_limits<std::size_t>::max();
    // A progress line is a few hundred bytes.
    request.max_line_bytes = 1024 * 1024;
    auto stream = net::HttpStream::open(request);
    if (on_open) {
        on_open(stream);
    }
    PullStreamReader reader(stream);
    TransferRate rate;
    std::string last_digest_status;
    std::chrono::milliseconds silence_limit = options.stall_time;
    try {
        while (auto line = reader.next()) {
            const auto limit = pull_status_is_after_transfer(line->status)
                                   ? std::max(options.after_transfer_time, options.stall_time)
                                   : options.stall_time;
            if (limit != silence_limit) {
                silence_limit = limit;
                stream->set_read_timeout(limit);
            }
            ModelDownloadUpdate update;
            update.status = line->status;
            update.percent = line->percent;
            if (line->percent) {
                if (line->status != last_digest_status) {
                    rate = TransferRate();  // a new layer
                    last_digest_status = line->status;
                }
                rate.add(*line->completed, now());
                update.detail = pull_detail_text(*line->completed, *line->total, rate);
            }
            if (progress) {
                progress(update);
            }
        }
    } catch (const EngineError& e) {
        if (stream->timed_out()) {
            return stalled_download_message(silence_limit);
        }
        return config::sanitize_model_display_text(e.what());
    }
    if (!reader.succeeded()) {
        return std::string("The download was cancelled.");
    }
    return std::nullopt;
}

std::shared_ptr<ModelDownload> ModelDownload::start(ModelDownloadOptions options, Progress progress,
                                                    Finished finished) {
    std::shared_ptr<ModelDownload> download(new ModelDownload());
    config::start_worker([download, options = std::move(options), progress = std::move(progress),
                          finished = std::move(finished)] {
        const auto error = run(
            options,
            [&](const ModelDownloadUpdate& update) {
                if (!download->cancelled() && progress) {
                    progress(update);
                }
            },
            [&](std::shared_ptr<net::HttpStream> stream) {
                std::lock_guard lock(download->mutex_);
                download->stream_ = stream;
                if (download->cancelled_) {
                    stream->cancel();
                }
            });
        if (!download->cancelled() && finished) {
            finished(error);
        }
    });
    return download;
}

void ModelDownload::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stream_) {
        stream_->cancel();
    }
}

bool ModelDownload::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace quellor::engine
