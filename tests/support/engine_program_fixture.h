#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace quellor::testing {

// A loopback port that nothing listens on (bound, then released again).
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// An `ollama` program in a private folder that becomes the whole PATH, so the engine control
// finds it and starts it itself. Each start records its process id; the destructor stops them all.
class EngineProgram {
  public:
    enum class Kind {
        Serves,        // the fake engine, listening on OLLAMA_HOST
        NeverAnswers,  // runs, but never listens
    };

    EngineProgram(const std::filesystem::path& dir, Kind kind,
                  const std::vector<std::string>& models = {})
        : dir_(dir), pid_file_(dir / "ollama.pid"), path_("PATH", dir.string()) {
        std::filesystem::create_directories(dir_);
        std::string tags;
        for (const auto& tag : models) {
            tags += (tags.empty() ? "" : ",") + tag;
        }
        std::ofstream script(dir_ / "ollama");
        script << "#!/bin/sh\necho $$ >> '" << pid_file_.string() << "'\n";
        if (kind == Kind::Serves) {
#ifdef QUELLOR_FAKE_OLLAMA_PATH
            script << "FAKE_OLLAMA_MODELS='" << tags << "' exec '" << QUELLOR_FAKE_OLLAMA_PATH
                   << "' \"$@\"\n";
#else
            throw std::logic_error("the fake engine program is not built");
#endif
        } else {
            script << "exec /bin/sleep 60\n";
        }
        script.close();
        std::filesystem::permissions(dir_ / "ollama", std::filesystem::perms::owner_all);
    }

    ~EngineProgram() {
        for (const pid_t id : pids()) {
            ::kill(id, SIGTERM);
        }
    }
    EngineProgram(const EngineProgram&) = delete;
    EngineProgram& operator=(const EngineProgram&) = delete;

    // The ids of every start of the program so far, in order.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> ids;
        std::ifstream in(pid_file_);
        long id = 0;
        while (in >> id) {
            if (id > 0) {
                ids.push_back(static_cast<pid_t>(id));
            }
        }
        return ids;
    }
    // The id of the first start, once the program has recorded it.
    std::optional<pid_t> pid() const {
        const auto ids = pids();
        return ids.empty() ? std::nullopt : std::optional<pid_t>(ids.front());
    }
    bool started(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return wait_until([this] { return pid().has_value(); }, timeout);
    }

  private:
    std::filesystem::path dir_;
    std::filesystem::path pid_file_;
    ScopedEnv path_;
};

}  // namespace quellor::testing
