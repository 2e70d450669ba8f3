#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quellor::testing {

#ifdef _WIN32
// Environment values are UTF-8 in tests; Windows keeps them in UTF-16.
inline std::wstring wide_env_text(const std::string& utf8) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

inline std::optional<std::wstring> get_env_wide(const std::wstring& name) {
    if (const wchar_t* value = _wgetenv(name.c_str())) {
        return std::wstring(value);
    }
    return std::nullopt;
}

// Sets the C runtime's and the process's copy alike, so child processes see it too.
inline void set_env_wide(const std::wstring& name, const std::optional<std::wstring>& value) {
    _wputenv_s(name.c_str(), value ? value->c_str() : L"");
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}
#endif

// A path as UTF-8 text (a path's narrow string() is in the ANSI code page on Windows).
inline std::string utf8_path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
  public:
#ifdef _WIN32
    // On Windows the value is UTF-8 text, set as UTF-16.
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), wide_name_(wide_env_text(name_)) {
        old_wide_ = get_env_wide(wide_name_);
        set_env_wide(wide_name_, value ? std::optional(wide_env_text(*value)) : std::nullopt);
    }
    ~ScopedEnv() {
        set_env_wide(wide_name_, old_wide_);
    }
#else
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
#endif
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
#ifdef _WIN32
    std::wstring wide_name_;
    std::optional<std::wstring> old_wide_;
#else
    std::optional<std::string> old_;
#endif
};

// A private data root: APPDATA, HOME, XDG_DATA_HOME and LOCALAPPDATA all point inside a fresh
// temporary folder, removed again at the end, so no test touches the real home folder.
class TempAppData {
  public:
    // `root_name` is the name of the temporary folder's inner level (any script).
    explicit TempAppData(const std::filesystem::path& root_name = {})
        : top_(make_top()),
          root_(root_name.empty() ? top_ : top_ / root_name),
          appdata_("APPDATA", utf8_path_text(root_ / "appdata")),
          home_("HOME", utf8_path_text(root_ / "home")),
          profile_("USERPROFILE", utf8_path_text(root_ / "home")),
          xdg_("XDG_DATA_HOME", utf8_path_text(root_ / "xdg")),
          local_("LOCALAPPDATA", utf8_path_text(root_ / "local")),
          models_("OLLAMA_MODELS", std::nullopt) {
        std::filesystem::create_directories(root_);
        for (const char* sub : {"appdata", "home", "xdg", "local"}) {
            std::filesystem::create_directories(root_ / sub);
        }
    }
    ~TempAppData() {
        std::error_code ec;
        std::filesystem::remove_all(top_, ec);
    }
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path appdata() const { return root_ / "appdata"; }
    std::filesystem::path app_dir() const { return appdata() / "Quellor"; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path local_appdata() const { return root_ / "local"; }

  private:
    static std::filesystem::path make_top() {
#ifdef _WIN32
        std::filesystem::path top;
        for (unsigned attempt = 0;; ++attempt) {
            top = std::filesystem::temp_directory_path() /
                  ("quellor-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(GetTickCount64()) + "-" + std::to_string(attempt));
            if (std::filesystem::create_directory(top)) {
                break;
            }
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "quellor-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        const std::filesystem::path top = pattern;
#endif
        return top;
    }

    std::filesystem::path top_;  // removed at the end; root_ is it or a folder inside it
    std::filesystem::path root_;
    ScopedEnv appdata_, home_, profile_, xdg_, local_, models_;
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
