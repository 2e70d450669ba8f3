#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/startup_route.h"
#include "net/http_client.h"

namespace quellor::engine {

inline constexpr int INSTALLER_DOWNLOAD_ATTEMPTS = 6;
inline constexpr std::size_t INSTALLER_CHUNK_BYTES = 1048576;

struct EngineInstallOptions {
    std::string url;                     // empty: OLLAMA_INSTALLER_URL()
    std::string checksum_url;            // empty: OLLAMA_INSTALLER_SHA256_URL() (not on Windows)
    std::filesystem::path download_dir;  // empty: the system's temporary folder
    std::chrono::milliseconds timeout = std::chrono::seconds(600);
    EngineStartWait start_wait;
    // Waits between download attempts; empty: a real wait that cancel() cuts short.
    std::function<void(std::chrono::seconds)> retry_wait;
};

// One change of the installation screen; unset fields stay as they are.
struct EngineInstallUpdate {
    std::optional<std::string> status;
    std::optional<double> percent;
    std::optional<std::string> detail;
    bool indeterminate = false;  // from here on the bar runs without a value
};

// "Downloading Ollama from {host}..." for the installer address.
std::string engine_download_status(const std::string& url);
// Where the installer is kept between runs, and its partial download beside it.
std::filesystem::path installer_path(const EngineInstallOptions& options);

// True when the downloaded installer may run: its Windows signature is valid and Ollama Inc.'s,
// or elsewhere its SHA-256 matches the vendor's published list at `checksum_url`.
bool verify_ollama_installer(const std::filesystem::path& installer_path,
                             const std::string& checksum_url = {});
// The message when verify_ollama_installer refused the download.
std::string rejected_installer_message();
// The message when the installation broke off for a reason nobody foresaw.
inline constexpr const char* UNEXPECTED_INSTALL_FAILURE =
    "The installation stopped because of an unexpected error. Choose Try Again to continue.";

// Downloads (with resume and retries), verifies, installs and starts the engine, on its own
// worker thread. Callbacks run on that worker; cancel() ends it without a final callback.
class EngineInstall : public std::enable_shared_from_this<EngineInstall> {
  public:
    using Progress = std::function<void(const EngineInstallUpdate&)>;
    using Finished = std::function<void(const std::optional<std::string>& error)>;

    static std::shared_ptr<EngineInstall> start(EngineInstallOptions options, Progress progress,
                                                Finished finished);
    // The worker body on the calling thread: none when the engine runs, else the failure.
    // Never throws: an unexpected error is reported like any other failure.
    std::optional<std::string> install_engine(const EngineInstallOptions& options,
                                              const Progress& progress);
    static std::shared_ptr<EngineInstall> create();

    void cancel();
    bool cancelled() const;

  private:
    EngineInstall() = default;
    std::optional<std::string> install_steps(const EngineInstallOptions& options,
                                             const Progress& progress);
    std::optional<std::string> download(const EngineInstallOptions& options,
                                        const Progress& progress);
    void download_attempt(const EngineInstallOptions& options, int attempt,
                          const Progress& progress);
    void wait_before_retry(const EngineInstallOptions& options, std::chrono::seconds delay);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::shared_ptr<net::HttpStream> stream_;
};

namespace detail {
// Runs the verified installer (Windows) or unpacks the verified archive into the per-user
// engine folder and checks that its program runs (elsewhere). None on success, else the failure.
std::optional<std::string> run_ollama_installer(const std::filesystem::path& installer_path,
                                                const std::function<bool()>& cancelled);
// The installer's file name for a download address.
std::string installer_file_name(const std::string& url);
}  // namespace detail

}  // namespace quellor::engine
