#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quellor::devservice {

using namespace std::chrono_literals;

struct DevServiceOptions {
    std::filesystem::path data_dir;  // holds service.db; created when missing
    // The account with this e-mail has the owner role; nobody else can ever get it.
    std::string owner_email;
    // Non-empty: the owner account is created with this password when it does not exist.
    std::string owner_password;
    bool seed = false;  // publish the sample catalog and queue one sample submission
    std::chrono::seconds session_lifetime = std::chrono::hours(24 * 7);
    int max_failed_sign_ins = 5;  // per account within sign_in_window
    std::chrono::seconds sign_in_window = 15min;
    int pbkdf2_iterations = 210000;
    // Prefix of absolute portrait addresses; empty: http://<host>:<port>.
    std::string public_base;
    // The wall clock sessions and sign-in limits age by; tests move it on instead of sleeping.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// A small, real implementation of the online service's REST API under /api/v1, keeping its
// data in SQLite. Requests are served on cpp-httplib's worker threads; the database is used
// by one request at a time.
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
