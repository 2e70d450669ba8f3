#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quellor::devservice {

using namespace std::chrono_literals;

struct DevServiceOptions {
    std::filesystem::path data_dir;  // holds service.db; created when missing
    // Empty: SQLite in data_dir. "postgresql://…": that database, which several service
    // processes may share.
    std::string database;
    // The account with this e-mail has the owner role; nobody else can ever get it, and nobody
    // can register it.
    std::string owner_email;
    // Non-empty: the owner account is created with this password when it does not exist.
    std::string owner_password;
    bool seed = false;          // publish the sample catalog and queue one sample submission
    int seed_catalog_size = 0;  // > 0: fill the catalog up to this many generated entries
    std::chrono::seconds session_lifetime = std::chrono::hours(24 * 7);
    // Failed sign-ins within sign_in_window: per account from one client address, so a stranger
    // elsewhere cannot lock the owner out; per account from all addresses together (looser, it
    // bounds guessing spread over many addresses); and per client address across accounts.
    int max_failed_sign_ins = 5;
    int max_failed_sign_ins_per_account = 100;
    int max_failed_sign_ins_per_address = 20;
    std::chrono::seconds sign_in_window = 15min;
    int max_registrations_per_address = 10;  // within registration_window
    std::chrono::seconds registration_window = std::chrono::hours(1);
    int max_pending_submissions = 10;  // per account
    // PBKDF2-SHA256 rounds of new hashes; stored hashes keep their own count and are re-hashed
    // at their next successful sign-in when it is lower.
    int pbkdf2_iterations = 600000;
    // Host names (without port) that requests may name in Host; empty: the loopback names.
    std::vector<std::string> allowed_hosts;
    // Addresses of reverse proxies whose last X-Forwarded-For entry names the client.
    std::vector<std::string> trusted_proxies;
    // A fixed pool: each thread holds at most one request and one database connection.
    std::size_t worker_threads = 32;
    std::chrono::milliseconds header_time{10000};  // per request, first byte to end of headers
    std::chrono::milliseconds body_time{60000};    // per request, for the whole body
    // The app's assets folder (holding default_characters/), whose built-in portrait the service
    // publishes; empty or without it: that address answers 404.
    std::filesystem::path assets_dir;
    // Prefix of absolute portrait addresses; empty: http://<host>:<port>.
    std::string public_base;
    // The wall clock sessions and sign-in limits age by; tests move it on instead of sleeping.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// The online service's REST API under /api/v1, keeping its data in SQLite or PostgreSQL.
// Requests are served on a pool of worker threads, each request bounded in time and size.
class DevService {
  public:
    explicit DevService(DevServiceOptions options);
    ~DevService();  // stops serving and joins the listener
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Binds and starts serving; port 0 picks a free port. Returns the bound port. Throws
    // std::runtime_error when it cannot bind or the data folder cannot be used.
    int start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();
    int port() const;
    std::string api_base() const;  // http://host:port/api/v1

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quellor::devservice
