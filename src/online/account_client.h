#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "config/json_format.h"
#include "config/user_error.h"

namespace quellor::online {

using namespace std::chrono_literals;

// The one error of account, submission and review calls; its message is shown unchanged.
class AccountError : public config::UserError {
  public:
    explicit AccountError(const std::string& message, std::string code = {}, int status = 0);

    std::string code;  // machine code; empty when there is none
    int status = 0;    // HTTP status of the reply; 0 when none applies
};

// The `account` object the service returns, stored whole; null or an empty object means none.
using AccountState = config::Json;

// The reply of the one binary call.
struct BinaryReply {
    std::string data;
    std::string content_type;  // "application/octet-stream" when the reply names none
};

// A session taken from a sign-in or registration reply.
struct AccountSession {
    std::string session_token;
    AccountState account;  // an empty object when the reply has none
};

// The review queue is read in pages of this many rows, at most this many pages.
inline constexpr std::size_t REVIEW_QUEUE_PAGE_SIZE = 200;
inline constexpr std::size_t REVIEW_QUEUE_MAX_PAGES = 100;

// The largest portrait a submission may carry.
inline constexpr std::uintmax_t MAX_SUBMISSION_PORTRAIT_BYTES = 6291456;

// The service's account, submission and review calls. Every call blocks (run it on a worker)
// and reports every failure as an AccountError. Thread-safe: the token is read once per
// request, so a request keeps the token it started with.
class AccountClient {
  public:
    // `api_base` empty: the ACCOUNT_API_BASE setting, read afresh by every request.
    explicit AccountClient(std::string session_token = {}, std::string api_base = {});

    void set_session_token(std::string token = {});
    std::string session_token() const;
    bool has_session_token() const;

    // The JSON call: the whole reply object of a successful call.
    config::Json _request(const std::string& path, const std::string& method = "GET",
                          const std::optional<config::Json>& body = std::nullopt,
                          std::chrono::milliseconds timeout = 20s) const;
    // The binary GET; a successful reply has no envelope.
    BinaryReply _request_binary(const std::string& path,
                                std::chrono::milliseconds timeout = 30s) const;

    // `register` is a C++ keyword, hence the longer name.
    config::Json register_account(const std::string& email, const std::string& password) const;
    config::Json login(const std::string& email, const std::string& password) const;
    config::Json account_me() const;
    config::Json logout() const;
    config::Json submit_character(const config::Json& character, const std::string& creator_handle,
                                  const std::filesystem::path& avatar_path,
                                  const std::string& client_submission_id,
                                  bool rights_confirmed = true) const;
    config::Json my_submissions() const;
    // The whole queue of a filter, page by page: the first page's reply with every page's
    // `submissions` in order.
    config::Json review_submissions(const std::string& status = "pending") const;
    config::Json review_submission_detail(const std::string& submission_id) const;
    BinaryReply review_submission_portrait(const std::string& submission_id) const;
    config::Json review_decision(const std::string& submission_id, const std::string& decision,
                                 const std::string& review_notes = {},
                                 const std::string& access_tier = {}) const;

    // Roles of an AccountState (null, a non-object or an empty object: "user").
    static std::string authority_role(const AccountState& account);
    static bool is_owner(const AccountState& account);
    static bool is_founder(const AccountState& account);

    // The queue filter actually sent: "pending", "published", "rejected" or "all".
    static std::string normalize_review_status(const std::string& status);

  private:
    std::string url_for(const std::string& path) const;

    std::string api_base_;
    mutable std::mutex mutex_;
    std::string session_token_;
};

// The session of a successful sign-in or registration reply. Throws AccountError
// "Quellor did not receive a valid session." when the reply carries no token.
AccountSession session_from_reply(const config::Json& reply);

// Whether an AccountState names an account (a non-empty object).
bool is_account_known(const AccountState& account);
// "Owner", "Founder" or "Account".
std::string account_access_label(const AccountState& account);
// "Owner Account", "Founder Account" or "Account".
std::string account_caption(const AccountState& account);

}  // namespace quellor::online
