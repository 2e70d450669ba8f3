/*
 * Turns account, submission and review operations into blocking HTTP calls and folds a failed
 * transport, an error status or a refused reply into AccountError. The named calls shape their
 * arguments and go through `_request`, which accepts a JSON object whose `ok` is true, or through
 * `_request_binary`, which hands the body back as it came. Both take a copy of the token before
 * sending, so the mutex is not held while a request runs. Signing in does not change the client:
 * the caller takes the token out with `session_from_reply` and passes it to `set_session_token`.
 */
#include "online/account_client.h"

#include <exception>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "config/atomic_file.h"
#include "config/base64.h"
#include "config/constants.h"
#include "config/json_field.h"
#include "config/text.h"
#include "net/http_client.h"
#include "online/service_request.h"

namespace quellor::online {

namespace fs = std::filesystem;
using config::Json;

namespace {

constexpr const char* kSubmissionsKey = "submissions";

std::string site_name() {
    return config::SERVICE_SITE_NAME();
}

// Gives an empty string for a non-object, an absent key and a value that is not a string, so
// callers need one test for all three. `{"code": 12}` read with "code" gives "", not "12".
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The media type of a file name by its extension; unknown ones are plain bytes.
std::string media_type_for(const fs::path& file) {
    // Built once, on the first call. The keys are lower case and keep the dot, which is the form
    // the lookup below produces.
    static const std::map<std::string, std::string> table = {
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpe", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".svg", "image/svg+xml"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".ico", "image/vnd.microsoft.icon"},
        {".avif", "image/avif"},
        {".heic", "image/heic"},
        {".heif", "image/heif"},
    };
    // "Face.JPG" has the extension ".JPG", which lowers to ".jpg" and gives "image/jpeg". A name
    // without an extension looks up "" and gets the plain byte type.
    const auto it = table.find(config::ascii_lower(file.extension().string()));
    return it == table.end() ? "application/octet-stream" : it->second;
}

// The error of an HTTP error status, from its JSON body when it carries one.
AccountError status_error(const net::HttpResponse& response) {
    // A body that is no JSON object yields empty texts below, so an HTML page sent with status 502
    // becomes "Quellor account request failed (502)." with an empty code.
    const Json body = config::parse_json_or_discarded(response.body);
    std::string message = text_of(body, "error");
    if (message.empty()) {
        message = "Quellor account request failed (" + std::to_string(response.status) + ").";
    }
    return AccountError(message, text_of(body, "code"), response.status);
}

// Status 0 alone does not identify this error, because a reply refused inside a 2xx response
// carries 0 too. The code "NETWORK_ERROR" is what tells them apart.
AccountError network_error(const std::string& reason) {
    return AccountError("Could not reach " + site_name() + ": " + reason, "NETWORK_ERROR", 0);
}

// Runs before the identifier is joined into a path, since an empty one would leave an address that
// names no submission.
void require_submission_id(const std::string& submission_id) {
    if (submission_id.empty()) {
        throw AccountError("Submission identifier is missing.", "INVALID_SUBMISSION_ID");
    }
}

// An outer value that is not an object ends in the empty result of `text_of`, so a malformed block
// counts as an absent one.
std::string nested_text(const Json& object, const char* outer, const char* inner) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(outer);
    return it == object.end() ? std::string() : text_of(*it, inner);
}

}  // namespace

AccountError::AccountError(const std::string& message, std::string code_, int status_)
    : config::UserError(message), code(std::move(code_)), status(status_) {}

AccountClient::AccountClient(std::string session_token, std::string api_base)
    : api_base_(std::move(api_base)), session_token_(std::move(session_token)) {}

void AccountClient::set_session_token(std::string token) {
    std::lock_guard lock(mutex_);
    session_token_ = std::move(token);
}

// Returns a copy made under the lock, so the caller's text stays intact when another thread
// replaces the token.
std::string AccountClient::session_token() const {
    std::lock_guard lock(mutex_);
    return session_token_;
}

bool AccountClient::has_session_token() const {
    std::lock_guard lock(mutex_);
    return !session_token_.empty();
}

// The paths passed in begin with a slash, so those at the end of the base are dropped: "/api/" and
// "/account/me" join to "/api/account/me". No lock is needed, as `api_base_` is not changed after
// construction.
std::string AccountClient::url_for(const std::string& path) const {
    return strip_trailing_slashes(api_base_.empty() ? config::ACCOUNT_API_BASE() : api_base_) +
           path;
}

// Checks in a fixed order: a transport error first, because without a reply there is no status to
// judge, then the status, then the envelope. An error status therefore wins over whatever `ok`
// says in its body.
Json AccountClient::_request(const std::string& path, const std::string& method,
                             const std::optional<Json>& body,
                             std::chrono::milliseconds timeout) const {
    const net::HttpResponse response = net::http_request(
        service_json_request(method, url_for(path), session_token(), body, timeout));
    if (!response.error.empty()) {
        throw network_error(response.error);
    }
    if (response.status < 200 || response.status >= 300) {
        throw status_error(response);
    }
    Json reply = config::parse_json_or_discarded(response.body);
    // `ok` has to be the boolean true; 1 or "true" count as a refusal. The tests before
    // `reply["ok"]` matter: on a mutable value that operator would insert a missing key, and on an
    // array or text it would throw a JSON error instead of an AccountError.
    const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() &&
                    reply["ok"].get<bool>();
    if (!ok) {
        std::string message = text_of(reply, "error");
        if (message.empty()) {
            message = "Invalid response from " + site_name() + ".";
        }
        throw AccountError(message, text_of(reply, "code"), 0);
    }
    return reply;
}

// Makes the same transport and status checks as `_request` but does not parse a successful body.
// The body of an error status is still read as JSON for its message.
BinaryReply AccountClient::_request_binary(const std::string& path,
                                           std::chrono::milliseconds timeout) const {
    net::HttpRequest request;
    request.url = url_for(path);
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    // The headers may carry the bearer token, so redirects are confined to the origin that was
    // addressed.
    request.same_origin_redirects_only = true;
    request.headers = {{"Accept", "*/*"}, {"User-Agent", service_user_agent()}};
    // One copy serves both the test and the header; two reads could straddle a change of token.
    // Without a token the header is left out rather than sent empty.
    if (const std::string token = session_token(); !token.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + token);
    }
    net::HttpResponse response = net::http_request(request);
    if (!response.error.empty()) {
        throw network_error(response.error);
    }
    if (response.status < 200 || response.status >= 300) {
        throw status_error(response);
    }
    BinaryReply reply;
    reply.data = std::move(response.body);
    // The move above took just the body, so the headers can still be read here.
    reply.content_type = response.header("content-type");
    if (reply.content_type.empty()) {
        reply.content_type = "application/octet-stream";
    }
    return reply;
}

Json AccountClient::register_account(const std::string& email, const std::string& password) const {
    return _request("/auth/register", "POST", Json{{"email", email}, {"password", password}});
}

Json AccountClient::login(const std::string& email, const std::string& password) const {
    return _request("/auth/login", "POST", Json{{"email", email}, {"password", password}});
}

Json AccountClient::account_me() const {
    return _request("/account/me");
}

// Leaves the stored token in place, so later requests keep sending it until the caller replaces it
// through `set_session_token`.
Json AccountClient::logout() const {
    return _request("/auth/logout", "POST", Json::object());
}

// Makes its local checks before anything is sent, in the order session, submission identifier,
// origin of the character, portrait. The first failure decides the message, so a signed-out user
// is told to sign in even when the portrait is missing as well.
Json AccountClient::submit_character(const Json& character, const std::string& creator_handle,
                                     const fs::path& avatar_path,
                                     const std::string& client_submission_id,
                                     bool rights_confirmed) const {
    if (!has_session_token()) {
        throw AccountError("Sign in before submitting a character.", "AUTH_REQUIRED", 401);
    }
    if (client_submission_id.empty()) {
        throw AccountError("Submission identifier is missing.", "INVALID_SUBMISSION_ID");
    }
    // The checks and the upload work on a copy, so the caller's character keeps its `_folder`. A
    // value that is no object is sent as an empty one.
    Json copy = character.is_object() ? character : Json::object();
    copy.erase("_folder");
    // `installed_character` writes this link into copies of remote catalog entries. A block
    // without a text `catalog_id` does not count as a link.
    if (!nested_text(copy, "discover_source", "catalog_id").empty()) {
        throw AccountError(
            "Installed Discover characters cannot be submitted as new community characters. "
            "Create an original character instead.",
            "DISCOVER_SOURCE_NOT_ELIGIBLE");
    }
    if (!nested_text(copy, "review_source", "submission_id").empty()) {
        throw AccountError(
            "Owner review copies are local testing artifacts and cannot be submitted as new "
            "community characters.",
            "REVIEW_COPY_NOT_ELIGIBLE");
    }
    std::error_code ec;
    // The overloads taking `ec` report failure through it instead of throwing a filesystem error,
    // which callers catching AccountError would miss.
    if (avatar_path.empty() || !fs::is_regular_file(avatar_path, ec)) {
        throw AccountError("A portrait is required before submission.", "PORTRAIT_REQUIRED");
    }
    // The file can vanish after the test above. `file_size` then returns the largest possible
    // value, so `ec` has to be tested before the size, or a missing file would be reported as too
    // large.
    const std::uintmax_t size = fs::file_size(avatar_path, ec);
    if (ec) {
        throw AccountError("A portrait is required before submission.", "PORTRAIT_REQUIRED");
    }
    // The limit itself is allowed: 6 * 1024 * 1024 = 6291456 bytes pass, 6291457 do not.
    if (size > MAX_SUBMISSION_PORTRAIT_BYTES) {
        throw AccountError("Character portrait must be 6 MB or smaller.", "PORTRAIT_TOO_LARGE");
    }
    // The limit is handed to the read as well, because the file may have changed since its size
    // was taken.
    const auto bytes = config::read_file(avatar_path, MAX_SUBMISSION_PORTRAIT_BYTES);
    if (!bytes) {
        throw AccountError("A portrait is required before submission.", "PORTRAIT_REQUIRED");
    }
    Json body = Json::object();
    body["client_submission_id"] = client_submission_id;
    body["local_character_id"] = copy.contains("id") ? copy["id"] : Json();
    body["creator_handle"] = creator_handle;
    body["rights_confirmed"] = rights_confirmed;
    // `copy` is moved from here, so the id above has to be read first.
    body["character"] = std::move(copy);
    // Sends the file name without its folder, so the local path stays out of the request.
    body["portrait"] = Json{{"filename", avatar_path.filename().string()},
                            {"media_type", media_type_for(avatar_path)},
                            {"data_base64", config::base64_encode(*bytes)}};
    body["client_version"] = std::string(config::APP_VERSION);
    // Base64 turns three bytes into four characters, so a portrait of 6291456 bytes adds 8388608
    // characters to the body; hence a timeout six times the default.
    return _request("/submissions", "POST", body, 120s);
}

Json AccountClient::my_submissions() const {
    return _request("/submissions/mine", "GET", std::nullopt, 20s);
}

// " Published " becomes "published"; an unknown word such as "approved", or an empty text, becomes
// "pending".
std::string AccountClient::normalize_review_status(const std::string& status) {
    const std::string value = config::ascii_lower(config::trim(status));
    for (const char* known : {"pending", "published", "rejected", "all"}) {
        if (value == known) {
            return value;
        }
    }
    return "pending";
}

Json AccountClient::review_submissions(const std::string& status) const {
    const std::string filter = normalize_review_status(status);
    Json reply;
    Json rows = Json::array();
    std::set<std::string> seen;
    // Bounded at 100 pages of 200 rows, so at most 100 requests are made even if full pages with
    // new rows keep coming.
    for (std::size_t page = 0, offset = 0; page < REVIEW_QUEUE_MAX_PAGES; ++page) {
        Json part = _request(
            "/review/submissions?" + form_encode({{"status", filter},
                                                  {"limit", std::to_string(REVIEW_QUEUE_PAGE_SIZE)},
                                                  {"offset", std::to_string(offset)}}),
            "GET", std::nullopt, 30s);
        // Taken out before `part` is moved into `reply` below.
        const Json page_rows = config::field_or(part, kSubmissionsKey, Json::array());
        if (page == 0) {
            reply = std::move(part);
        }
        // A service that ignores the offset sends the same rows again: nothing new ends it.
        bool added = false;
        for (const Json& row : page_rows) {
            // Keyed by the row's id, or by its whole text when it has none. A row that slips onto
            // the next page because the queue changed between two requests is thus returned once.
            if (seen.insert(config::field_or(row, "id", row.dump())).second) {
                rows.push_back(row);
                added = true;
            }
        }
        // A page that is not full is the last. With 450 rows the pages hold 200, 200 and 50 and
        // the third ends the loop; with 400 rows an empty third page does.
        if (page_rows.size() < REVIEW_QUEUE_PAGE_SIZE || !added) {
            break;
        }
        // Advances by the rows received, duplicates included, because the offset counts the
        // service's rows and not those kept.
        offset += page_rows.size();
    }
    reply[kSubmissionsKey] = std::move(rows);
    return reply;
}

Json AccountClient::review_submission_detail(const std::string& submission_id) const {
    require_submission_id(submission_id);
    return _request("/review/submissions/" + percent_encode(submission_id), "GET", std::nullopt,
                    30s);
}

BinaryReply AccountClient::review_submission_portrait(const std::string& submission_id) const {
    require_submission_id(submission_id);
    return _request_binary("/review/submissions/" + percent_encode(submission_id) + "/portrait",
                           45s);
}

// The decision is trimmed and lowered but not compared with a list of known words, so judging it
// is left to the service.
Json AccountClient::review_decision(const std::string& submission_id, const std::string& decision,
                                    const std::string& review_notes,
                                    const std::string& access_tier) const {
    require_submission_id(submission_id);
    std::string tier = config::ascii_lower(config::trim(access_tier));
    // Covers the default argument and a text of nothing but spaces.
    if (tier.empty()) {
        tier = "discover";
    }
    const Json body = {{"decision", config::ascii_lower(config::trim(decision))},
                       {"review_notes", config::trim(review_notes)},
                       {"access_tier", tier}};
    return _request("/review/submissions/" + percent_encode(submission_id) + "/decision", "POST",
                    body, 60s);
}

// Any text other than the two known roles, after trimming and lowering, ends as "user", so an
// unfamiliar role gains nothing here. " Owner " gives "owner".
std::string AccountClient::authority_role(const AccountState& account) {
    const std::string role =
        config::ascii_lower(config::trim(nested_text(account, "authority", "role")));
    if (role == "owner" || role == "founder") {
        return role;
    }
    return "user";
}

bool AccountClient::is_owner(const AccountState& account) {
    return authority_role(account) == "owner";
}

bool AccountClient::is_founder(const AccountState& account) {
    return authority_role(account) == "founder";
}

AccountSession session_from_reply(const Json& reply) {
    AccountSession session;
    session.session_token = text_of(reply, "session_token");
    if (session.session_token.empty()) {
        throw AccountError("Quellor did not receive a valid session.");
    }
    // `reply` is known to be an object by now, since a token was read from it.
    const auto it = reply.find("account");
    session.account = it != reply.end() && it->is_object() ? *it : Json::object();
    return session;
}

bool is_account_known(const AccountState& account) {
    return account.is_object() && !account.empty();
}

std::string account_access_label(const AccountState& account) {
    const std::string role = AccountClient::authority_role(account);
    if (role == "owner") {
        return "Owner";
    }
    if (role == "founder") {
        return "Founder";
    }
    return "Account";
}

std::string account_caption(const AccountState& account) {
    const std::string role = AccountClient::authority_role(account);
    // Without the special case a plain user would read "Account Account".
    return role == "user" ? "Account" : account_access_label(account) + " Account";
}

}  // namespace quellor::online
