/*
 * Checks the loopback host test on plain strings, then runs the built fake Ollama server as a
 * child process and talks to it over HTTP. Program spawns the binary with a filtered environment
 * and catches its standard output in a pipe. The first line read there gives the port, raw_request
 * uses that port, and a signal followed by wait() gives the exit status. The child's pid and the
 * pipe's read end are the state its methods share.
 */
#include "fake_ollama/listen_address.h"

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fake_engine/raw_http.h"

extern char** environ;

namespace {

using quellor::fakes::is_loopback_host;

TEST(ListenAddressTest, KnowsLoopbackHosts) {
    for (const char* host :
         {"127.0.0.1", "127.8.9.1", "::1", "localhost", "LocalHost", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "example.com", "128.0.0.1", ""}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

// The program started as a child with its own environment; killed and reaped on destruction.
class Program {
  public:
    explicit Program(const std::vector<std::string>& env_overrides,
                     const std::vector<std::string>& args = {"serve"}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> env_strings;
        // Inherited variables pass through except the fake's own settings, so values in the
        // caller's shell cannot change a test.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto name = entry.substr(0, entry.find('='));
            if (name != "OLLAMA_HOST" && name.rfind("FAKE_OLLAMA_", 0) != 0) {
                env_strings.push_back(entry);
            }
        }
        env_strings.insert(env_strings.end(), env_overrides.begin(), env_overrides.end());
        std::vector<std::string> arg_strings{QUELLOR_FAKE_OLLAMA_PATH};
        arg_strings.insert(arg_strings.end(), args.begin(), args.end());
        // The pointers borrow the strings' buffers, so neither vector may change before
        // posix_spawn returns. The closing null marks the end of the list.
        auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> p;
            for (auto& s : strings) {
                p.push_back(s.data());
            }
            p.push_back(nullptr);
            return p;
        };
        auto argv = pointers(arg_strings);
        auto envp = pointers(env_strings);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copy, so the child keeps the pipe only as its standard
        // output.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end is closed by now, so read() reports end of file once the child
        // exits.
        out_ = out[0];
        // A throwing constructor gets no destructor call, so the read end is closed by hand.
        if (rc != 0) {
            ::close(out_);
            throw std::runtime_error("spawn failed");
        }
    }
    ~Program() {
        // wait() leaves -1 here, and kill(-1) would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(out_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first line the program prints, or none when it exits or stays silent.
    std::optional<std::string> first_line(std::chrono::milliseconds timeout) {
        std::string line;
        // Fixed once, so output arriving in small pieces does not extend the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            // The check on the remaining time also keeps a negative value from poll, which would
            // wait forever.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buf[256];
            const auto n = ::read(out_, buf, sizeof buf);
            // Zero means the child closed its output; a partial line is dropped.
            if (n <= 0) {
                return std::nullopt;
            }
            line.append(buf, static_cast<std::size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Exit status of the finished program (blocks until it ends).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Death by signal becomes 128 plus its number, so SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(FakeOllamaProgramTest, ServesTheConfiguredModelsUntilTerminated) {
    // Port 0 lets the system pick a free port, which the first line reveals. The blank before b:2b
    // must not end up in the model name.
    Program program({"OLLAMA_HOST=127.0.0.1:0", "FAKE_OLLAMA_MODELS=a:1b, b:2b"});
    const auto line = program.first_line(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value());
    const std::string prefix = "fake-ollama listening on http://127.0.0.1:";
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    const int port = std::stoi(line->substr(prefix.size()));

    const auto tags = quellor::testing::raw_request(port, "GET", "/api/tags");
    const auto models = nlohmann::json::parse(tags.body)["models"];
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[1]["name"], "b:2b");

    program.signal(SIGTERM);
    // Zero means the program handled SIGTERM itself; dying from it would give 143.
    EXPECT_EQ(program.wait(), 0);
}

TEST(FakeOllamaProgramTest, RefusesAddressesBeyondLoopback) {
    Program program({"OLLAMA_HOST=0.0.0.0:0"});
    // The child exits without printing, so the pipe closes and this returns before the timeout.
    EXPECT_FALSE(program.first_line(std::chrono::seconds(20)).has_value());
    EXPECT_EQ(program.wait(), 2);
}

}  // namespace
