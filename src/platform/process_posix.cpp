#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "config/environment.h"

namespace quellor::platform {

namespace fs = std::filesystem;

namespace {
// A program path and its argument vector, built before fork so the child only calls execv.
struct ExecArgs {
    ExecArgs(const fs::path& program, const std::vector<std::string>& args)
        : path(program.string()) {
        storage.push_back(path);
        storage.insert(storage.end(), args.begin(), args.end());
        for (auto& arg : storage) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
    }
    std::string path;
    std::vector<std::string> storage;
    std::vector<char*> argv;
};
}  // namespace

std::optional<fs::path> find_executable(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    const std::string path = config::env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) {
            continue;
        }
        const fs::path candidate = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool start_detached(const fs::path& program, const std::vector<std::string>& args,
                    unsigned long /*creation_flags*/) {
    // Everything the children need is prepared before fork: only async-signal-safe calls follow.
    ExecArgs exec(program, args);

    // The grandchild reports a failed exec through this pipe; a clean close means it started.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        ::execv(exec.path.c_str(), exec.argv.data());
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int child_status = 0;
    while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    const bool child_ok = WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0;
    return child_ok && n == 0;
}

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> time_limit,
                          unsigned long /*creation_flags*/, bool capture_output) {
    constexpr std::size_t kMaxOutput = 1024 * 1024;
    ProcessResult result;
    ExecArgs exec(program, args);

    int output[2] = {-1, -1};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return result;
    }
    if (capture_output && ::pipe2(output, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return result;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        for (const int fd : {report[0], report[1], output[0], output[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return result;
    }
    if (child == 0) {
        // Its own process group, so a time limit stops whatever it started as well.
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
            ::dup2(capture_output ? output[1] : null_fd, STDOUT_FILENO);
        }
        ::execv(exec.path.c_str(), exec.argv.data());
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::setpgid(child, child);
    ::close(report[1]);
    if (capture_output) {
        ::close(output[1]);
    }
    int exec_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    result.started = n == 0;

    // A plain time point rather than an optional: GCC's optimiser reads the optional as
    // maybe-uninitialised in Release builds.
    const bool has_deadline = time_limit.has_value();
    const auto deadline = std::chrono::steady_clock::now() +
                          (has_deadline ? *time_limit : std::chrono::milliseconds::zero());
    auto time_left_ms = [&]() -> int {
        if (!has_deadline) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    };
    int status = 0;
    bool reaped = false;
    if (capture_output) {
        char buffer[4096];
        while (true) {
            pollfd fd{output[0], POLLIN, 0};
            const int ready = ::poll(&fd, 1, time_left_ms());
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                result.timed_out = true;
                break;
            }
            const ssize_t got = ::read(output[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            const std::size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
            result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        }
        ::close(output[0]);
    }
    // Waits for the exit itself, still bounded by the time limit.
    while (!result.timed_out && !reaped) {
        const pid_t done = ::waitpid(child, &status, has_deadline ? WNOHANG : 0);
        if (done == child) {
            reaped = true;
        } else if (done < 0 && errno != EINTR) {
            break;
        } else if (done == 0) {
            if (time_left_ms() == 0) {
                result.timed_out = true;
            } else {
                ::poll(nullptr, 0, std::min(time_left_ms(), 10));
            }
        }
    }
    if (result.timed_out) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
    }
    if (!reaped) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (result.started && !result.timed_out) {
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

}  // namespace quellor::platform
