#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quellor::testing {

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A private data root: APPDATA, HOME, XDG_DATA_HOME and LOCALAPPDATA all point inside a fresh
// temporary folder, removed again at the end, so no test touches the real home folder.
class TempAppData {
  public:
    TempAppData()
        : root_(make_root()),
          appdata_("APPDATA", (root_ / "appdata").string()),
          home_("HOME", (root_ / "home").string()),
          xdg_("XDG_DATA_HOME", (root_ / "xdg").string()),
          local_("LOCALAPPDATA", (root_ / "local").string()),
          models_("OLLAMA_MODELS", std::nullopt) {
        for (const char* sub : {"appdata", "home", "xdg", "local"}) {
            std::filesystem::create_directories(root_ / sub);
        }
    }
    ~TempAppData() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path appdata() const { return root_ / "appdata"; }
    std::filesystem::path app_dir() const { return appdata() / "Quellor"; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path local_appdata() const { return root_ / "local"; }

  private:
    static std::filesystem::path make_root() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quellor-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return pattern;
    }

    std::filesystem::path root_;
    ScopedEnv appdata_, home_, xdg_, local_, models_;
};

// Waits until `ready` holds or the deadline passes; returns the last answer.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return ready();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quellor::testing
