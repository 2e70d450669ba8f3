// Load test of the online service over loopback: 200 clients browse a catalog of 10,000
// entries (list pages, entries, portraits) while 20 creators register and publish, against
// SQLite and, when a PostgreSQL address is given (QUELLOR_BENCH_POSTGRES_URL, or
// QUELLOR_TEST_POSTGRES_URL under scripts/with-test-postgres.sh), PostgreSQL. The service runs
// as its own process so its peak memory is its own. Bounded: a fixed number of requests per
// client and a deadline for the whole run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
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
using config_json = quellor::config::Json;
using Clock = std::chrono::steady_clock;

constexpr int CATALOG_SIZE = 10000;
constexpr int BROWSERS = 200;
constexpr int PUBLISHERS = 20;
constexpr int BROWSE_ROUNDS = 10;  // each round: a list page, an entry and its portrait
constexpr int SUBMISSIONS_PER_PUBLISHER = 5;
constexpr auto RUN_LIMIT = 180s;

struct Samples {
    std::mutex mutex;
    std::vector<double> browse_ms;
    std::vector<double> publish_ms;
    std::atomic<int> errors{0};
    std::atomic<int> requests{0};
};

// The service as a child process; its port is read from its first line of output.
class ServiceProcess {
  public:
    ServiceProcess(const std::string& program, std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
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
            throw std::runtime_error("the service did not start: " + line);
        }
        port_ = std::stoi(line.substr(at + 6));
    }
    ~ServiceProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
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
    pid_t pid_ = -1;
    int port_ = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

bool timed(httplib::Client& http, std::vector<double>& into, Samples& samples,
           const std::function<httplib::Result()>& call, int expect = 200) {
    const auto start = Clock::now();
    const auto result = call();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    samples.requests++;
    if (!result || result->status != expect) {
        samples.errors++;
        if (samples.errors <= 5) {
            std::cerr << "  error: "
                      << (result
                              ? std::to_string(result->status) + " " + result->body.substr(0, 160)
                              : httplib::to_string(result.error()))
                      << "\n";
        }
        (void)http;
        return false;
    }
    return true;
}

void browse(int port, int seed, Samples& samples, Clock::time_point deadline) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(30, 0);
    std::mt19937 random(static_cast<unsigned>(seed));
    std::vector<double> local;
    for (int round = 0; round < BROWSE_ROUNDS && Clock::now() < deadline; ++round) {
        const int offset = static_cast<int>(random() % (CATALOG_SIZE - 100));
        std::string slug;
        std::string portrait;
        timed(http, local, samples, [&] {
            auto result = http.Get(
                ("/api/v1/discover?sort=featured&limit=100&offset=" + std::to_string(offset))
                    .c_str());
            if (result && result->status == 200) {
                const auto body = config_json::parse(result->body, nullptr, false);
                const auto& list = body["characters"];
                if (list.is_array() && !list.empty()) {
                    const auto& entry = list[random() % list.size()];
                    slug = entry.value("slug", "");
                    portrait = entry.value("portrait_url", "");
                }
            }
            return result;
        });
        if (slug.empty()) {
            continue;
        }
        timed(http, local, samples, [&] { return http.Get(("/api/v1/discover/" + slug).c_str()); });
        const auto path = portrait.find("/api/v1/");
        if (path != std::string::npos) {
            timed(http, local, samples, [&] { return http.Get(portrait.substr(path).c_str()); });
        }
    }
    std::lock_guard lock(samples.mutex);
    samples.browse_ms.insert(samples.browse_ms.end(), local.begin(), local.end());
}

void publish(int port, int index, const std::string& portrait_b64, Samples& samples,
             Clock::time_point deadline) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(60, 0);
    std::vector<double> local;
    const std::string email = "creator" + std::to_string(index) + "@bench.test";
    std::string token;
    timed(http, local, samples, [&] {
        auto result =
            http.Post("/api/v1/auth/register",
                      config_json{{"email", email}, {"password", "bench-password-1"}}.dump(),
                      "application/json");
        if (result && result->status == 200) {
            token = config_json::parse(result->body, nullptr, false).value("session_token", "");
        }
        return result;
    });
    const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
    for (int i = 0; i < SUBMISSIONS_PER_PUBLISHER && !token.empty() && Clock::now() < deadline;
         ++i) {
        const config_json body = {
            {"client_submission_id", quellor::config::uuid4()},
            {"local_character_id", quellor::config::uuid4()},
            {"creator_handle", "creator" + std::to_string(index)},
            {"rights_confirmed", true},
            {"character",
             {{"name", "Bench Character " + std::to_string(index) + "-" + std::to_string(i)},
              {"summary", "A character made by the load test."},
              {"personality", std::string(4000, 'p')},
              {"scenarios", {{{"title", "Start"}, {"setup", "Somewhere."}}}}}},
            {"portrait",
             {{"filename", "p.png"}, {"media_type", "image/png"}, {"data_base64", portrait_b64}}},
            {"client_version", "1.0.0"}};
        timed(http, local, samples, [&] {
            return http.Post("/api/v1/submissions", auth, body.dump(), "application/json");
        });
        timed(http, local, samples, [&] { return http.Get("/api/v1/submissions/mine", auth); });
    }
    std::lock_guard lock(samples.mutex);
    samples.publish_ms.insert(samples.publish_ms.end(), local.begin(), local.end());
}

void run(const std::string& label, const std::vector<std::string>& database_args,
         const std::filesystem::path& data) {
    std::vector<std::string> args = {"--port",
                                     "0",
                                     "--data",
                                     data.string(),
                                     "--seed",
                                     "--seed-catalog",
                                     std::to_string(CATALOG_SIZE),
                                     "--registrations-per-address",
                                     "1000"};
    args.insert(args.end(), database_args.begin(), database_args.end());
    std::cout << "== " << label << ": seeding " << CATALOG_SIZE << " entries..." << std::flush;
    const auto seed_start = Clock::now();
    ServiceProcess service(QUELLOR_DEV_SERVICE_PATH, args);
    std::cout << " " << std::chrono::duration<double>(Clock::now() - seed_start).count() << " s\n";

    // A portrait of about 200 KiB: a painted image padded with noise after its end.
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
    const std::string portrait_b64 = quellor::config::base64_encode(portrait);

    Samples samples;
    const auto deadline = Clock::now() + RUN_LIMIT;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < BROWSERS; ++i) {
        clients.emplace_back(browse, service.port(), i, std::ref(samples), deadline);
    }
    for (int i = 0; i < PUBLISHERS; ++i) {
        clients.emplace_back(publish, service.port(), i, std::cref(portrait_b64), std::ref(samples),
                             deadline);
    }
    for (auto& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all = samples.browse_ms;
    all.insert(all.end(), samples.publish_ms.begin(), samples.publish_ms.end());
    std::printf("%s: %d requests in %.1f s = %.0f requests/s; errors %d\n", label.c_str(),
                samples.requests.load(), seconds, samples.requests / seconds,
                samples.errors.load());
    std::printf("  all      p50 %7.1f ms  p99 %7.1f ms\n", percentile(all, 0.5),
                percentile(all, 0.99));
    std::printf("  browse   p50 %7.1f ms  p99 %7.1f ms  (%zu requests)\n",
                percentile(samples.browse_ms, 0.5), percentile(samples.browse_ms, 0.99),
                samples.browse_ms.size());
    std::printf("  publish  p50 %7.1f ms  p99 %7.1f ms  (%zu requests, registration included)\n",
                percentile(samples.publish_ms, 0.5), percentile(samples.publish_ms, 0.99),
                samples.publish_ms.size());
    std::printf("  service peak memory %.1f MiB\n", service.peak_mib());
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("quellor-service-bench-" + quellor::config::uuid4().substr(0, 8));
    int status = 0;
    try {
        run("SQLite", {}, folder / "sqlite");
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
            const std::string name = "quellor_bench_" + quellor::config::uuid4().substr(0, 8);
            quellor::devservice::run_postgres_statement(admin, "CREATE DATABASE " + name);
            try {
                run("PostgreSQL",
                    {"--database", quellor::devservice::postgres_url_with_database(admin, name)},
                    folder / "postgres");
            } catch (...) {
                quellor::devservice::run_postgres_statement(admin, "DROP DATABASE " + name);
                throw;
            }
            quellor::devservice::run_postgres_statement(admin, "DROP DATABASE " + name);
        }
    } catch (const std::exception& error) {
        std::cerr << "service load bench: " << error.what() << "\n";
        status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
