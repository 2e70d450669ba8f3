#pragma once

#include <vector>

#include <random>

#include <cstdint>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <unistd.h>

// Shared by the fuzz programs: a private data folder for the whole run and a check that stops
// the run with a message libFuzzer keeps beside the crashing input.
namespace quellor::fuzz {

// Stops the run when a property does not hold; libFuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              std::string_view detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n%.*s\n", file, line, what,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

#define FUZZ_CHECK(condition, detail)                                      \
    do {                                                                   \
        if (!(condition)) {                                                \
            ::quellor::fuzz::fail(__FILE__, __LINE__, #condition, detail); \
        }                                                                  \
    } while (false)

// A temporary folder that APPDATA, HOME, XDG_DATA_HOME, LOCALAPPDATA and TMPDIR point into for
// the life of the process, so nothing reaches the real home folder. In memory (/dev/shm) where
// there is one, since the stores flush every file they write. The D-Bus session address names a
// socket that does not exist, so the credential store is never reached.
class DataRoot {
  public:
    static const DataRoot& get() {
        static const DataRoot root;
        return root;
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path appdata() const { return path_ / "appdata"; }

    DataRoot(const DataRoot&) = delete;
    DataRoot& operator=(const DataRoot&) = delete;

  private:
    DataRoot() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                  ? fs::path("/dev/shm")
                                  : fs::temp_directory_path();
        std::string pattern = (base / "quellor-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
        for (const char* sub : {"appdata", "home", "xdg", "local", "tmp"}) {
            fs::create_directories(path_ / sub);
        }
        ::setenv("APPDATA", (path_ / "appdata").c_str(), 1);
        ::setenv("HOME", (path_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path_ / "xdg").c_str(), 1);
        ::setenv("LOCALAPPDATA", (path_ / "local").c_str(), 1);
        ::setenv("TMPDIR", (path_ / "tmp").c_str(), 1);
        ::unsetenv("OLLAMA_HOST");
        ::unsetenv("OLLAMA_MODELS");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (path_ / "no-bus").string()).c_str(),
                 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(DataRoot::get().path(), ignored);
        });
    }

    std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Removes everything inside `dir`, keeping the folder itself.
inline void empty_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// Cuts `body` into pieces of 1 to `longest` bytes, the lengths drawn from `seed`, as a network
// would deliver it.
inline std::vector<std::string> cut(const std::string& body, std::uint32_t seed,
                                    std::size_t longest) {
    std::minstd_rand random(seed);
    std::uniform_int_distribution<std::size_t> length(1, longest);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t n = std::min(length(random), body.size() - at);
        pieces.push_back(body.substr(at, n));
        at += n;
    }
    return pieces;
}

}  // namespace quellor::fuzz
