// Load test of the online service over loopback, for a fixed time per set-up: 200 clients
// browse a catalog of 10,000 entries (list pages near the top and deep by cursor, entries,
// portraits, installs) while 20 creators sign in and publish and the owner decides, each
// request on a new connection as the app makes them. Set-ups: SQLite with one service process,
// and when a PostgreSQL address is given (QUELLOR_BENCH_POSTGRES_URL, or
// QUELLOR_TEST_POSTGRES_URL) PostgreSQL with one process and with three processes sharing the
// database. Each service runs as its own process, so its peak memory is its own. Measure with
// fsync on (the server's setting is printed): a cluster without it hides the cost of commits.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/base64.h"
#include "config/json_format.h"
#include "config/uuid.h"
#include "dev_service/database.h"
#include "dev_service/png_painter.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Json = quellor::config::Json;
using Clock = std::chrono::steady_clock;

constexpr int CATALOG_SIZE = 10000;
constexpr int BROWSERS = 200;
constexpr int PUBLISHERS = 20;
constexpr auto RUN_TIME = 30s;
constexpr const char* OWNER = "owner@bench.test";
constexpr const char* PASSWORD = "bench-password-1";

// Latencies by kind of request, and the failures.
class Samples {
  public:
    void add(const std::string& kind, double ms, bool ok) {
        std::lock_guard lock(mutex_);
        by_kind_[kind].push_back(ms);
        all_.push_back(ms);
        errors_ += ok ? 0 : 1;
    }
    void report(const std::string& label, double seconds) {
        std::lock_guard lock(mutex_);
        std::printf("%s: %zu requests in %.1f s = %.0f requests/s; errors %d (%.2f %%)\n",
                    label.c_str(), all_.size(), seconds, static_cast<double>(all_.size()) / seconds,
                    errors_,
                    all_.empty() ? 0.0 : 100.0 * errors_ / static_cast<double>(all_.size()));
        print_row("all", all_);
        for (const auto& [kind, values] : by_kind_) {
            print_row(kind, values);
        }
    }

  private:
    static double percentile(std::vector<double> values, double p) {
        if (values.empty()) {
            return 0;
        }
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
    }
    static void print_row(const std::string& kind, const std::vector<double>& values) {
        const auto over =
            std::count_if(values.begin(), values.end(), [](double v) { return v > 1000; });
        std::printf("  %-9s p50 %8.1f ms  p99 %8.1f ms  over 1 s %5.1f %%  (%zu)\n", kind.c_str(),
                    percentile(values, 0.5), percentile(values, 0.99),
                    values.empty()
                        ? 0.0
                        : 100.0 * static_cast<double>(over) / static_cast<double>(values.size()),
                    values.size());
    }
    std::mutex mutex_;
    std::map<std::string, std::vector<double>> by_kind_;
    std::vector<double> all_;
    int errors_ = 0;
};

// The service as a child process; its port is read from its first line of output.
class ServiceProcess {
  public:
    explicit ServiceProcess(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = QUELLOR_DEV_SERVICE_PATH;
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("could not start " + program);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        const auto at = line.find("(port ");
        if (at == std::string::npos) {
            stop();
            throw std::runtime_error("the service did not start: " + line);
        }
        port_ = std::stoi(line.substr(at + 6));
    }
    ~ServiceProcess() { stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    int port() const { return port_; }
    // The process's peak resident memory in MiB.
    double peak_mib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "VmHWM:") {
                double kib = 0;
                status >> kib;
                return kib / 1024.0;
            }
        }
        return 0;
    }

  private:
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// One client's requests, each on a new connection, spread over the service processes.
class Caller {
  public:
    Caller(const std::vector<int>& ports, unsigned seed, Samples& samples)
        : ports_(ports), random_(seed), samples_(samples) {}

    std::optional<Json> call(const std::string& kind, const std::string& method,
                             const std::string& path, const std::string& body = {},
                             int also_ok = 200) {
        httplib::Client http("127.0.0.1", ports_[next_++ % ports_.size()]);
        http.set_read_timeout(60, 0);
        http.set_connection_timeout(30, 0);
        httplib::Headers headers;
        if (!token.empty()) {
            headers.emplace("Authorization", "Bearer " + token);
        }
        const auto start = Clock::now();
        const auto result = method == "GET"
                                ? http.Get(path.c_str(), headers)
                                : http.Post(path.c_str(), headers, body, "application/json");
        const bool ok = result && (result->status == 200 || result->status == also_ok);
        samples_.add(kind, std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                     ok);
        if (!ok) {
            static std::atomic<int> shown{0};
            if (shown++ < 5) {
                std::cerr << "  error (" << kind << "): "
                          << (result ? std::to_string(result->status) + " " +
                                           result->body.substr(0, 160)
                                     : httplib::to_string(result.error()))
                          << "\n";
            }
            return std::nullopt;
        }
        return Json::parse(result->body, nullptr, false);
    }
    bool sign_in(const std::string& email) {
        const auto reply = call("sign_in", "POST", "/api/v1/auth/login",
                                Json{{"email", email}, {"password", PASSWORD}}.dump());
        token = reply ? reply->value("session_token", "") : "";
        return !token.empty();
    }
    std::mt19937& random() { return random_; }

    std::string token;

  private:
    std::vector<int> ports_;
    std::size_t next_ = 0;
    std::mt19937 random_;
    Samples& samples_;
};

// Lists (near the top by offset, deeper by following the cursor), an entry, its portrait, and
// now and then an install.
void browse(const std::vector<int>& ports, unsigned seed, Samples& samples,
            Clock::time_point deadline) {
    Caller caller(ports, seed, samples);
    std::string cursor;
    while (Clock::now() < deadline) {
        const bool deep = !cursor.empty() && caller.random()() % 2 == 0;
        const std::string page =
            deep ? "/api/v1/discover?limit=100&cursor=" + cursor
                 : "/api/v1/discover?limit=100&offset=" + std::to_string(caller.random()() % 300);
        const auto list = caller.call(deep ? "list_deep" : "list", "GET", page);
        if (!list || !(*list)["characters"].is_array() || (*list)["characters"].empty()) {
            cursor.clear();
            continue;
        }
        cursor = (*list).value("next_cursor", Json()).is_string()
                     ? (*list)["next_cursor"].get<std::string>()
                     : std::string();
        // The cursor's padding, escaped for the query.
        for (auto at = cursor.find('='); at != std::string::npos; at = cursor.find('=', at)) {
            cursor.replace(at, 1, "%3D");
        }
        const auto& entries = (*list)["characters"];
        const Json& entry = entries[caller.random()() % entries.size()];
        const std::string slug = entry.value("slug", "");
        caller.call("entry", "GET", "/api/v1/discover/" + slug);
        const std::string portrait = entry.value("portrait_url", "");
        const auto path = portrait.find("/api/v1/");
        if (path != std::string::npos) {
            caller.call("portrait", "GET", portrait.substr(path));
        }
        if (caller.random()() % 10 == 0) {
            caller.call("install", "POST", "/api/v1/discover/" + slug + "/install", "{}");
        }
    }
}

// Registers once, then signs in, submits and looks at its submissions, again and again.
void publish(const std::vector<int>& ports, int index, const std::string& portrait_b64,
             Samples& samples, Clock::time_point deadline) {
    Caller caller(ports, 1000u + static_cast<unsigned>(index), samples);
    const std::string email = "creator" + std::to_string(index) + "@bench.test";
    caller.call("register", "POST", "/api/v1/auth/register",
                Json{{"email", email}, {"password", PASSWORD}}.dump());
    for (int i = 0; Clock::now() < deadline; ++i) {
        if (!caller.sign_in(email)) {
            continue;
        }
        const Json body = {
            {"client_submission_id", quellor::config::uuid4()},
            {"creator_handle", "creator" + std::to_string(index)},
            {"rights_confirmed", true},
            {"character",
             {{"name", "Bench Character " + std::to_string(index) + "-" + std::to_string(i)},
              {"summary", "A character made by the load test."},
              {"personality", std::string(4000, 'p')},
              {"scenarios", {{{"title", "Start"}, {"setup", "Somewhere."}}}}}},
            {"portrait", {{"data_base64", portrait_b64}}},
            {"client_version", "1.0.0"}};
        // A full queue of pending submissions is a refusal the app shows, not a failure.
        caller.call("submit", "POST", "/api/v1/submissions", body.dump(), 429);
        caller.call("mine", "GET", "/api/v1/submissions/mine");
    }
}

// The owner opens the oldest pending submission and approves or rejects it.
void decide(const std::vector<int>& ports, Samples& samples, Clock::time_point deadline) {
    Caller caller(ports, 77, samples);
    while (Clock::now() < deadline && !caller.sign_in(OWNER)) {
    }
    for (int i = 0; Clock::now() < deadline; ++i) {
        const auto queue = caller.call("queue", "GET", "/api/v1/review/submissions?limit=5");
        if (!queue || (*queue)["submissions"].empty()) {
            continue;
        }
        const std::string id = (*queue)["submissions"][0].value("id", "");
        caller.call("detail", "GET", "/api/v1/review/submissions/" + id);
        const Json decision = i % 3 == 0
                                  ? Json{{"decision", "reject"}, {"review_notes", "Not yet."}}
                                  : Json{{"decision", "approve"}, {"access_tier", "free"}};
        caller.call("decide", "POST", "/api/v1/review/submissions/" + id + "/decision",
                    decision.dump());
    }
}

std::string bench_portrait_b64() {
    // About 200 KiB: a painted image padded with noise after its end.
    std::string portrait = quellor::devservice::paint_sample_portrait({{10, 20, 30},
                                                                       {40, 50, 60},
                                                                       {200, 200, 200},
                                                                       {220, 180, 160},
                                                                       {30, 30, 30},
                                                                       {40, 40, 90},
                                                                       {0, 0, 0}},
                                                                      256, 320);
    std::mt19937 random(7);
    while (portrait.size() < 200 * 1024) {
        portrait += static_cast<char>(random() & 0xFF);
    }
    return quellor::config::base64_encode(portrait);
}

// The server settings that decide whether a commit waits for the disk.
void print_durability(const std::string& url, const std::filesystem::path& folder) {
    auto database = quellor::devservice::Database::open(url, folder);
    auto connection = database->lease();
    for (const char* setting : {"fsync", "synchronous_commit"}) {
        const auto row = connection->one(std::string("SHOW ") + setting);
        std::cout << "== PostgreSQL " << setting << " = "
                  << (row ? row->begin()->get<std::string>() : std::string("?")) << "\n";
    }
}

void run(const std::string& label, const std::vector<std::string>& database_args,
         const std::filesystem::path& data, int processes) {
    std::vector<std::string> args = {"--port",
                                     "0",
                                     "--data",
                                     data.string(),
                                     "--seed",
                                     "--seed-catalog",
                                     std::to_string(CATALOG_SIZE),
                                     "--registrations-per-address",
                                     "100000",
                                     "--sign-ins-per-address",
                                     "100000",
                                     "--owner-email",
                                     OWNER};
    args.insert(args.end(), database_args.begin(), database_args.end());
    setenv("QUELLOR_DEV_OWNER_PASSWORD", PASSWORD, 1);
    std::cout << "== " << label << ": starting and seeding " << CATALOG_SIZE << " entries..."
              << std::flush;
    const auto seed_start = Clock::now();
    std::vector<std::unique_ptr<ServiceProcess>> services;
    std::vector<int> ports;
    for (int i = 0; i < processes; ++i) {
        services.push_back(std::make_unique<ServiceProcess>(args));
        ports.push_back(services.back()->port());
    }
    std::cout << " " << std::chrono::duration<double>(Clock::now() - seed_start).count() << " s\n";

    const std::string portrait_b64 = bench_portrait_b64();
    Samples samples;
    const auto start = Clock::now();
    const auto deadline = start + RUN_TIME;
    std::vector<std::thread> clients;
    for (int i = 0; i < BROWSERS; ++i) {
        clients.emplace_back(browse, std::cref(ports), static_cast<unsigned>(i), std::ref(samples),
                             deadline);
    }
    for (int i = 0; i < PUBLISHERS; ++i) {
        clients.emplace_back(publish, std::cref(ports), i, std::cref(portrait_b64),
                             std::ref(samples), deadline);
    }
    clients.emplace_back(decide, std::cref(ports), std::ref(samples), deadline);
    for (auto& client : clients) {
        client.join();
    }
    samples.report(label, std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& service : services) {
        std::printf("  service peak memory %.1f MiB\n", service->peak_mib());
    }
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("quellor-service-bench-" + quellor::config::uuid4().substr(0, 8));
    int status = 0;
    try {
        run("SQLite, 1 process", {}, folder / "sqlite", 1);
        std::string admin;
        for (const char* name : {"QUELLOR_BENCH_POSTGRES_URL", "QUELLOR_TEST_POSTGRES_URL"}) {
            if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
                admin = value;
                break;
            }
        }
        if (admin.empty()) {
            std::cout << "== PostgreSQL: skipped (no QUELLOR_BENCH_POSTGRES_URL; make bench "
                         "starts a throwaway cluster)\n";
        } else {
            for (const int processes : {1, 3}) {
                const std::string name = "quellor_bench_" + quellor::config::uuid4().substr(0, 8);
                quellor::devservice::run_postgres_statement(admin, "CREATE DATABASE " + name);
                try {
                    const std::string url =
                        quellor::devservice::postgres_url_with_database(admin, name);
                    print_durability(url, folder);
                    run("PostgreSQL, " + std::to_string(processes) + " process" +
                            (processes > 1 ? "es" : ""),
                        {"--database", url}, folder / "postgres", processes);
                } catch (...) {
                    quellor::devservice::run_postgres_statement(admin, "DROP DATABASE " + name);
                    throw;
                }
                quellor::devservice::run_postgres_statement(admin, "DROP DATABASE " + name);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "service load bench: " << error.what() << "\n";
        status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
