#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.h"

namespace quellor::engine {

// What one line of a model download's progress says, ready to show.
struct PullProgress {
    std::string status;             // model tags replaced by short names
    std::optional<double> percent;  // 0..100 when the line carries byte counts
    std::optional<std::uint64_t> completed;
    std::optional<std::uint64_t> total;
};

// The network-free half of a streamed /api/pull answer: turns one line into a progress update.
// Throws EngineError for an {"error": ...} line or a line that is not JSON; succeeded() once the
// engine reported "success".
class PullLineDecoder {
  public:
    // The line's progress; none for a blank line, a JSON value that is no object, or "success".
    std::optional<PullProgress> decode(const std::string& line);
    bool succeeded() const { return succeeded_; }

  private:
    bool succeeded_ = false;
};

// Reads a streamed /api/pull answer line by line. Any thread (one at a time). Field types that
// are wrong are ignored rather than trusted; a line longer than the request's max_line_bytes is an
// error.
// Throws EngineError on an error status, an {"error": ...} line, a line that is not JSON, a stall
// (no byte within the stream's read timeout) and a stream that ends without "success".
class PullStreamReader {
  public:
    explicit PullStreamReader(std::shared_ptr<net::HttpStream> stream);
    // The next progress line; none once the engine reported success (or the stream was
    // cancelled).
    std::optional<PullProgress> next();
    bool succeeded() const { return lines_.succeeded(); }

  private:
    std::shared_ptr<net::HttpStream> stream_;
    bool started_ = false;
    PullLineDecoder lines_;
};

// The message shown when no byte of a download arrived for the stall time.
std::string stalled_download_message(std::chrono::milliseconds stall_time);

// Speed and time left of a transfer, from (bytes done, time) samples over the last few seconds.
// A drop in the byte count (the engine moved to the next layer) starts afresh.
class TransferRate {
  public:
    using Clock = std::chrono::steady_clock;
    explicit TransferRate(std::chrono::milliseconds window = std::chrono::seconds(10))
        : window_(window) {}
    void add(std::uint64_t done, Clock::time_point at);
    std::optional<double> bytes_per_second() const;
    std::optional<std::chrono::seconds> time_left(std::uint64_t total) const;

  private:
    std::chrono::milliseconds window_;
    std::deque<std::pair<std::uint64_t, Clock::time_point>> samples_;
};

// "1.2 GB / 14.4 GB", followed by the speed and the time left when they are known.
std::string pull_detail_text(std::uint64_t completed, std::uint64_t total,
                             const TransferRate& rate);

// True for the steps after the last byte ("verifying sha256 digest", "writing manifest"), in
// which the engine says nothing while it hashes or writes a file of many gigabytes.
bool pull_status_is_after_transfer(const std::string& status);

struct ModelDownloadOptions {
    std::string model;  // the engine tag to pull
    // The longest silence while bytes are expected.
    std::chrono::milliseconds stall_time = std::chrono::seconds(60);
    // The longest silence once every byte arrived and the engine checks and stores the model.
    std::chrono::milliseconds after_transfer_time = std::chrono::seconds(7200);
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

// The detail line and the progress line handed to the screen (already formatted).
struct ModelDownloadUpdate {
    std::string status;
    std::optional<double> percent;
    std::string detail;  // empty when the line carried no byte counts
};

// One model download on its own worker thread. The callbacks run on that worker; the owner
// turns them into calls on its own thread. cancel() stops the worker without a final callback.
class ModelDownload : public std::enable_shared_from_this<ModelDownload> {
  public:
    using Progress = std::function<void(const ModelDownloadUpdate&)>;
    // Empty message on success, else the reason shown to the user.
    using Finished = std::function<void(const std::optional<std::string>& error)>;

    static std::shared_ptr<ModelDownload> start(ModelDownloadOptions options, Progress progress,
                                                Finished finished);
    // The worker body, run on the calling thread.
    static std::optional<std::string> run(
        const ModelDownloadOptions& options, const Progress& progress,
        const std::function<void(std::shared_ptr<net::HttpStream>)>& on_open = {});
    void cancel();
    bool cancelled() const;

  private:
    ModelDownload() = default;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::shared_ptr<net::HttpStream> stream_;
};

}  // namespace quellor::engine
