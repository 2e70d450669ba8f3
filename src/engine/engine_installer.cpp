#include "engine/engine_installer.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/number_text.h"
#include "config/worker_pool.h"
#include "engine/engine_control.h"

namespace quellor::engine {

namespace fs = std::filesystem;

namespace {

constexpr double kBytesPerMiB = 1048576.0;

// One failed download attempt, with the reason shown when it was the last one.
struct AttemptFailure {
    std::string message;
};

std::string whole_mib(std::uint64_t bytes) {
    return config::fixed_decimals(static_cast<double>(bytes) / kBytesPerMiB, 0);
}

std::optional<std::uint64_t> parse_unsigned(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(text);
}

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

EngineInstallOptions with_defaults(EngineInstallOptions options) {
    if (options.url.empty()) {
        options.url = config::OLLAMA_INSTALLER_URL();
    }
    if (options.checksum_url.empty()) {
        options.checksum_url = config::OLLAMA_INSTALLER_SHA256_URL();
    }
    if (options.download_dir.empty()) {
        std::error_code ec;
        options.download_dir = fs::temp_directory_path(ec);
    }
    return options;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Beside the partial file: which version of the file on the server its bytes came from.
fs::path validator_path(const fs::path& part) {
    return fs::path(part).concat(".validator");
}

// What identifies this version of the file for If-Range: a strong ETag, else Last-Modified.
std::string answer_validator(const net::HttpStream& stream) {
    const std::string etag = stream.header("etag");
    if (!etag.empty() && !etag.starts_with("W/")) {
        return etag;
    }
    return stream.header("last-modified");
}

// The validator kept for a partial file; empty when none was kept.
std::string kept_validator(const fs::path& part) {
    const auto text = config::read_file(validator_path(part), 4096);
    if (!text || text->find_first_of("\r\n") != std::string::npos) {
        return {};
    }
    return *text;
}

void remove_partial(const fs::path& part) {
    remove_quietly(part);
    remove_quietly(validator_path(part));
}

}  // namespace

std::string engine_download_status(const std::string& url) {
    return "Downloading Ollama from " + net::url_host(url) + "...";
}

fs::path installer_path(const EngineInstallOptions& options) {
    const EngineInstallOptions o = with_defaults(options);
    return o.download_dir / detail::installer_file_name(o.url);
}

std::shared_ptr<EngineInstall> EngineInstall::create() {
    return std::shared_ptr<EngineInstall>(new EngineInstall());
}

std::shared_ptr<EngineInstall> EngineInstall::start(EngineInstallOptions options, Progress progress,
                                                    Finished finished) {
    auto install = create();
    config::start_worker([install, options = std::move(options), progress = std::move(progress),
                          finished = std::move(finished)] {
        const auto error = install->install_engine(options, [&](const EngineInstallUpdate& u) {
            if (!install->cancelled() && progress) {
                progress(u);
            }
        });
        if (!install->cancelled() && finished) {
            finished(error);
        }
    });
    return install;
}

void EngineInstall::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stream_) {
        stream_->cancel();
    }
    wake_.notify_all();
}

bool EngineInstall::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void EngineInstall::wait_before_retry(const EngineInstallOptions& options,
                                      std::chrono::seconds delay) {
    if (options.retry_wait) {
        options.retry_wait(delay);
        return;
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, delay, [this] { return cancelled_; });
}

void EngineInstall::download_attempt(const EngineInstallOptions& options, int attempt,
                                     const Progress& progress) {
    const fs::path target = installer_path(options);
    const fs::path part = fs::path(target).concat(".part");
    const std::uint64_t held = file_size_or_zero(part);

    EngineInstallUpdate start;
    if (held > 0) {
        start.status = "Resuming Ollama download...";
    } else if (attempt == 1) {
        start.status = engine_download_status(options.url);
    } else {
        start.status = "Retrying Ollama download (" + std::to_string(attempt) + "/" +
                       std::to_string(INSTALLER_DOWNLOAD_ATTEMPTS) + ")...";
    }
    progress(start);

    net::HttpRequest request;
    request.url = options.url;
    request.connect_timeout = options.timeout;
    request.read_timeout = options.timeout;
    request.max_body_bytes = std::numeric_limits<std::size_t>::max();
    if (held > 0) {
        request.range_start = held;
        // A file that changed on the server since (a new release behind the same address)
        // comes whole instead of being joined to the old bytes.
        if (const std::string validator = kept_validator(part); !validator.empty()) {
            request.headers.emplace_back("If-Range", validator);
        }
    }
    auto stream = net::HttpStream::open(request);
    {
        std::lock_guard lock(mutex_);
        stream_ = stream;
        if (cancelled_) {
            stream->cancel();
        }
    }
    if (!stream->wait_for_headers()) {
        throw AttemptFailure{stream->error().empty() ? "The download failed." : stream->error()};
    }
    const int status = stream->status();
    if (status == 416) {
        // The partial file does not fit the file on the server any more: start over next time.
        remove_partial(part);
    }
    if (status < 200 || status >= 300) {
        throw AttemptFailure{"The download server answered with HTTP status " +
                             std::to_string(status) + "."};
    }
    const std::string range = stream->header("content-range");
    if (status == 206 && range.rfind("bytes " + std::to_string(held) + "-", 0) != 0) {
        // A part that does not continue the partial file would corrupt it: start over.
        remove_partial(part);
        throw AttemptFailure{"The download server sent a part of the file that does not fit."};
    }
    const bool append = held > 0 && status == 206;
    if (!append) {
        // A resume sends the validator of the version these bytes come from. Without one it
        // resumes unchecked, as the server gave nothing to check against.
        const std::string validator = answer_validator(*stream);
        try {
            if (validator.empty()) {
                remove_quietly(validator_path(part));
            } else {
                config::write_file_atomically(validator_path(part), validator);
            }
        } catch (const config::FileError&) {
            throw AttemptFailure{"The download could not be saved in the temporary folder."};
        }
    }
    std::ofstream out(part, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) {
        throw AttemptFailure{"The download could not be saved in the temporary folder."};
    }
    std::uint64_t done = append ? held : 0;

    std::optional<std::uint64_t> total;
    if (const auto slash = range.rfind('/'); slash != std::string::npos) {
        total = parse_unsigned(range.substr(slash + 1));
    }
    if (!total) {
        if (const auto length = parse_unsigned(stream->header("content-length"))) {
            total = done + *length;
        }
    }

    std::string chunk;
    chunk.reserve(INSTALLER_CHUNK_BYTES);
    auto flush_chunk = [&] {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.flush();
        if (!out) {
            throw AttemptFailure{"The download could not be saved in the temporary folder."};
        }
        done += chunk.size();
        chunk.clear();
        EngineInstallUpdate update;
        if (total && *total > 0) {
            update.percent =
                std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(*total));
            update.detail = whole_mib(done) + " MB / " + whole_mib(*total) + " MB";
        } else {
            update.detail = whole_mib(done) + " MB downloaded";
        }
        progress(update);
    };
    while (auto piece = stream->read_some(INSTALLER_CHUNK_BYTES - chunk.size())) {
        chunk += *piece;
        if (chunk.size() >= INSTALLER_CHUNK_BYTES) {
            flush_chunk();
        }
    }
    // Whatever arrived before a break is kept too: the next attempt resumes after it.
    if (!chunk.empty()) {
        flush_chunk();
    }
    out.close();
    if (!stream->finished()) {
        throw AttemptFailure{stream->error().empty() ? "The download was interrupted."
                                                     : stream->error()};
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
        throw AttemptFailure{"The download could not be saved in the temporary folder."};
    }
    remove_quietly(validator_path(part));
}

std::optional<std::string> EngineInstall::download(const EngineInstallOptions& options,
                                                   const Progress& progress) {
    const fs::path part = fs::path(installer_path(options)).concat(".part");
    std::string last_error;
    for (int attempt = 1; attempt <= INSTALLER_DOWNLOAD_ATTEMPTS; ++attempt) {
        try {
            download_attempt(options, attempt, progress);
            return std::nullopt;
        } catch (const AttemptFailure& failure) {
            last_error = failure.message;
        }
        if (cancelled()) {
            return last_error;
        }
        if (attempt == INSTALLER_DOWNLOAD_ATTEMPTS) {
            break;
        }
        EngineInstallUpdate paused;
        paused.status = "Download paused. Retrying automatically (" + std::to_string(attempt + 1) +
                        "/" + std::to_string(INSTALLER_DOWNLOAD_ATTEMPTS) + ")...";
        paused.detail = whole_mib(file_size_or_zero(part)) + " MB safely retained";
        progress(paused);
        wait_before_retry(options, std::chrono::seconds(std::min(5 * attempt, 20)));
        if (cancelled()) {
            return last_error;
        }
    }
    return last_error;
}

std::optional<std::string> EngineInstall::install_engine(const EngineInstallOptions& given,
                                                         const Progress& progress) {
    // The worker is the outermost frame of its thread: anything that escaped would end the
    // program.
    try {
        return install_steps(with_defaults(given), progress);
    } catch (...) {
        return std::string(UNEXPECTED_INSTALL_FAILURE);
    }
}

std::optional<std::string> EngineInstall::install_steps(const EngineInstallOptions& options,
                                                        const Progress& progress) {
    const fs::path installer = installer_path(options);
    if (auto failure = download(options, progress)) {
        return failure;
    }
    std::error_code ec;
    if (!fs::is_regular_file(installer, ec)) {
        return std::string("Ollama download did not complete.");
    }
    EngineInstallUpdate verifying;
    verifying.status = "Verifying the Ollama installer...";
    verifying.indeterminate = true;
    progress(verifying);
    if (!verify_ollama_installer(installer, options.checksum_url)) {
        remove_quietly(installer);
        return rejected_installer_message();
    }
    if (cancelled()) {
        return std::string("The installation was cancelled.");
    }
    EngineInstallUpdate installing;
    installing.status = "Installing the local AI engine...";
    progress(installing);
    const auto failure = detail::run_ollama_installer(installer, [this] { return cancelled(); });
    if (failure) {
        remove_quietly(installer);
        return failure;
    }
    if (!start_ollama(options.start_wait.checks, options.start_wait.interval)) {
        return std::string("Ollama installed, but Quellor could not start it.");
    }
    remove_quietly(installer);
    return std::nullopt;
}

}  // namespace quellor::engine
