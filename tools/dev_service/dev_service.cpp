#include "dev_service/dev_service.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>
#include <utility>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "config/base64.h"
#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/json_format.h"
#include "config/text.h"
#include "config/uuid.h"
#include "dev_service/sample_catalog.h"
#include "dev_service/database.h"
#include "dev_service/guarded_server.h"

namespace quellor::devservice {

using config::Json;

namespace {

constexpr std::size_t MAX_REQUEST_BYTES = 12u * 1024 * 1024;
constexpr std::size_t MAX_PORTRAIT_BYTES = 6291456;
constexpr std::size_t MAX_CHARACTER_JSON_BYTES = 512u * 1024;
constexpr std::size_t MAX_PASSWORD_BYTES = 1024;
constexpr std::size_t MIN_PASSWORD_CHARS = 10;
constexpr std::size_t MAX_NOTES_BYTES = 4000;
constexpr const char* API = "/api/v1";

// A refusal with its HTTP status, machine code and message for the reply envelope.
struct ApiError {
    int status;
    std::string code;
    std::string message;
};

struct User {
    std::string id;
    std::string email;
    std::string role;
};

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void send(httplib::Response& res, int status, Json body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void send_ok(httplib::Response& res, Json fields = Json::object()) {
    Json body = {{"ok", true}};
    for (auto& [key, value] : fields.items()) {
        body[key] = value;
    }
    send(res, 200, std::move(body));
}

void send_error(httplib::Response& res, const ApiError& error) {
    send(res, error.status, {{"ok", false}, {"error", error.message}, {"code", error.code}});
}

ApiError bad_request(std::string code, std::string message) {
    return {400, std::move(code), std::move(message)};
}

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    return hex(digest, length);
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("no randomness available");
    }
    return bytes;
}

std::string new_session_token() {
    std::string token = config::base64_encode(random_bytes(32), true);
    token.erase(std::remove(token.begin(), token.end(), '='), token.end());
    return token;
}

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
    std::array<unsigned char, 32> out{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        throw std::runtime_error("key derivation failed");
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

std::string hash_password(const std::string& password, int iterations) {
    const std::string salt = random_bytes(16);
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + config::base64_encode(salt) + "$" +
           config::base64_encode(pbkdf2(password, salt, iterations));
}

std::vector<std::string> hash_parts(const std::string& stored) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dollar = stored.find('$', start);
        parts.push_back(stored.substr(start, dollar - start));
        if (dollar == std::string::npos) {
            break;
        }
        start = dollar + 1;
    }
    return parts;
}

// The round count a stored hash was made with; 0 when it is no hash of ours.
int rounds_of(const std::string& stored) {
    const auto parts = hash_parts(stored);
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256" || parts[1].empty() ||
        parts[1].size() > 9 || !std::all_of(parts[1].begin(), parts[1].end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return 0;
    }
    return std::stoi(parts[1]);
}

bool verify_password(const std::string& password, const std::string& stored) {
    const auto parts = hash_parts(stored);
    const int iterations = rounds_of(stored);
    if (iterations < 1) {
        return false;
    }
    const auto salt = config::base64_decode(parts[2]);
    const auto expected = config::base64_decode(parts[3]);
    if (!salt || !expected || iterations < 1) {
        return false;
    }
    const std::string actual = pbkdf2(password, *salt, iterations);
    return actual.size() == expected->size() &&
           CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

std::string normalize_email(const std::string& email) {
    return config::ascii_lower(config::trim(email));
}

bool valid_email(const std::string& email) {
    if (email.size() < 3 || email.size() > 254) {
        return false;
    }
    const auto at = email.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string::npos) {
        return false;
    }
    return std::none_of(email.begin(), email.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The image type of portrait bytes by their signature; empty when they are no known image.
std::string sniff_image_type(std::string_view bytes) {
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        return "image/png";
    }
    if (bytes.substr(0, 3) == "\xFF\xD8\xFF") {
        return "image/jpeg";
    }
    if (bytes.substr(0, 4) == "GIF8") {
        return "image/gif";
    }
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    return {};
}

std::string extension_for(const std::string& media_type) {
    if (media_type == "image/png") {
        return ".png";
    }
    if (media_type == "image/jpeg") {
        return ".jpg";
    }
    if (media_type == "image/webp") {
        return ".webp";
    }
    return ".gif";
}

std::string text_field(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string slugify(const std::string& name) {
    std::string slug;
    for (const char c : config::ascii_lower(name)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
        if (slug.size() >= 40) {
            break;
        }
    }
    while (!slug.empty() && slug.back() == '-') {
        slug.pop_back();
    }
    return slug.empty() ? "character" : slug;
}

std::string initials_of(const std::string& name) {
    std::string out;
    bool at_word = true;
    for (const char c : name) {
        if (c == ' ') {
            at_word = true;
        } else if (at_word && out.size() < 2 && std::isalnum(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            at_word = false;
        } else {
            at_word = false;
        }
    }
    return out;
}

// Columns of a database row, read without inserting missing keys.
std::string str(const Json& row, const char* key) {
    const Json& value = row.at(key);
    return value.is_string() ? value.get<std::string>() : std::string();
}
std::int64_t num(const Json& row, const char* key) {
    const Json& value = row.at(key);
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// The `limit` and `offset` query parameters of a list: whole numbers within range.
std::pair<std::int64_t, std::int64_t> page_of(const httplib::Request& req, int default_limit,
                                              int max_limit) {
    const auto read = [&](const char* key, int fallback, int low, int high) {
        if (!req.has_param(key)) {
            return fallback;
        }
        const std::string text = req.get_param_value(key);
        int value = -1;
        if (!text.empty() && text.size() <= 9 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            value = std::stoi(text);
        }
        if (value < low || value > high) {
            throw bad_request(key == std::string("limit") ? "INVALID_LIMIT" : "INVALID_OFFSET",
                              "The " + std::string(key) + " must be between " +
                                  std::to_string(low) + " and " + std::to_string(high) + ".");
        }
        return value;
    };
    return {read("limit", default_limit, 1, max_limit), read("offset", 0, 0, 1000000000)};
}

// The media type of a header value, without parameters, in lower case.
std::string media_type_of(const std::string& header) {
    return config::ascii_lower(config::trim(header.substr(0, header.find(';'))));
}

// The host name of a Host header, without port and brackets, in lower case.
std::string host_name_of(const std::string& header) {
    std::string host = config::ascii_lower(config::trim(header));
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string::npos ? std::string() : host.substr(1, close - 1);
    }
    const auto colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        host.erase(colon);
    }
    return host;
}

// The Content-Length a request declares; 0 without one (malformed ones fail when the body is read).
std::uint64_t declared_length(const httplib::Request& req) {
    const std::string text = config::trim(req.get_header_value("Content-Length"));
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return text.size() > 19 ? UINT64_MAX : std::stoull(text);
}

// An image kept in memory once and shared by every reply that sends it.
struct SharedImage {
    std::shared_ptr<const std::string> bytes;
    std::string media_type;
    std::string etag;  // quoted, as the header carries it
};

// Sends `image` from its one copy, or 304 when the client already holds this version.
void send_image(const httplib::Request& req, httplib::Response& res, const SharedImage& image,
                const char* cache_control) {
    res.set_header("ETag", image.etag);
    res.set_header("Cache-Control", cache_control);
    const std::string known = req.get_header_value("If-None-Match");
    if (known == image.etag || known == "*") {
        res.status = 304;
        return;
    }
    res.status = 200;
    res.set_content_provider(
        image.bytes->size(), image.media_type,
        [bytes = image.bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(bytes->data() + offset, length);
        });
}

// The paging keys of a list reply: whether rows follow this page and where the next page starts.
Json page_keys(std::int64_t limit, std::int64_t offset, bool has_more) {
    return {{"limit", limit},
            {"offset", offset},
            {"has_more", has_more},
            {"next_offset", has_more ? Json(offset + limit) : Json(nullptr)}};
}

Json parse_object(const httplib::Request& req) {
    Json body = config::parse_json_or_discarded(req.body);
    if (!body.is_object()) {
        throw bad_request("INVALID_JSON", "The request body must be a JSON object.");
    }
    return body;
}

}  // namespace

struct DevService::Impl {
    DevServiceOptions options;
    std::unique_ptr<GuardedServer> server;
    std::thread thread;
    std::unique_ptr<Database> db;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string public_base;
    std::vector<std::string> allowed_hosts;
    SharedImage builtin_portrait;
    std::mutex run_mutex;
    bool running = false;

    explicit Impl(DevServiceOptions o) : options(std::move(o)) {
        allowed_hosts = options.allowed_hosts;
        if (allowed_hosts.empty()) {
            allowed_hosts = {"127.0.0.1", "localhost", "::1"};
        }
        for (auto& name : allowed_hosts) {
            name = host_name_of(name);
        }
    }

    std::chrono::system_clock::time_point now() const {
        return options.clock ? options.clock() : std::chrono::system_clock::now();
    }
    std::int64_t now_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }
    std::string now_text() const { return config::iso_timestamp(now()); }

    std::string owner_email() const { return normalize_email(options.owner_email); }

    std::string role_of(const std::string& email, const std::string& stored_role) const {
        if (!options.owner_email.empty() && email == owner_email()) {
            return "owner";
        }
        return stored_role == "founder" ? "founder" : "user";
    }

    Json account_json(const User& user) const {
        return {{"email", user.email}, {"authority", {{"role", user.role}}}};
    }

    // The client's address: the peer, or behind a trusted proxy the last address it forwarded.
    std::string client_address(const httplib::Request& req) const {
        if (std::find(options.trusted_proxies.begin(), options.trusted_proxies.end(),
                      req.remote_addr) == options.trusted_proxies.end()) {
            return req.remote_addr;
        }
        const std::string forwarded = req.get_header_value("X-Forwarded-For");
        const std::string last = config::trim(forwarded.substr(forwarded.rfind(',') + 1));
        return last.empty() ? req.remote_addr : last;
    }

    // ---- storage --------------------------------------------------------------------------

    User create_user(Connection& c, const std::string& email, const std::string& password_hash) {
        const std::string id = config::uuid4();
        c.run(
            "INSERT INTO users(id, email, password_hash, role, created_at) "
            "VALUES(?, ?, ?, 'user', ?)",
            {id, email, password_hash, now_text()});
        return {id, email, role_of(email, "user")};
    }

    std::string create_session(Connection& c, const std::string& user_id) {
        const std::string token = new_session_token();
        c.run("DELETE FROM sessions WHERE expires_at <= ?", {now_seconds()});
        c.run("INSERT INTO sessions(token_hash, user_id, expires_at) VALUES(?, ?, ?)",
              {sha256_hex(token), user_id,
               static_cast<std::int64_t>(now_seconds() + options.session_lifetime.count())});
        return token;
    }

    // The caller's account from the bearer token; 401 without a valid, unexpired session.
    User require_user(Connection& c, const httplib::Request& req) {
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "bearer ";
        if (header.size() <= prefix.size() || header.size() > 512 ||
            config::ascii_lower(header.substr(0, prefix.size())) != prefix) {
            throw ApiError{401, "AUTH_REQUIRED", "Sign in to continue."};
        }
        const std::string hash = sha256_hex(config::trim(header.substr(prefix.size())));
        const auto row = c.one(
            "SELECT s.expires_at AS expires_at, u.id AS id, u.email AS email, u.role AS role "
            "FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?",
            {hash});
        if (!row) {
            throw ApiError{401, "INVALID_SESSION",
                           "Your session is no longer valid. Sign in again."};
        }
        if (num(*row, "expires_at") <= now_seconds()) {
            c.run("DELETE FROM sessions WHERE token_hash = ?", {hash});
            throw ApiError{401, "SESSION_EXPIRED", "Your session has expired. Sign in again."};
        }
        const std::string email = str(*row, "email");
        return {str(*row, "id"), email, role_of(email, str(*row, "role"))};
    }

    User require_owner(Connection& c, const httplib::Request& req) {
        User user = require_user(c, req);
        if (user.role != "owner") {
            throw ApiError{403, "OWNER_REQUIRED", "Owner authority required."};
        }
        return user;
    }

    // Counts one attempt of `kind` by `subject` within `window` unless `limit` attempts are
    // already counted; returns the attempt's id. Runs inside the caller's write transaction.
    std::string reserve_attempt(Connection& c, const std::string& kind, const std::string& subject,
                                int limit, std::chrono::seconds window, const char* message) {
        // No row can be locked for attempts not made yet: without this lock two processes
        // could each count one below the limit and both go past it.
        c.lock("attempts\n" + kind + "\n" + subject);
        c.run("DELETE FROM attempts WHERE kind = ? AND subject = ? AND at <= ?",
              {kind, subject, static_cast<std::int64_t>(now_seconds() - window.count())});
        if (c.count("SELECT COUNT(*) FROM attempts WHERE kind = ? AND subject = ?",
                    {kind, subject}) >= limit) {
            throw ApiError{429, "RATE_LIMITED", message};
        }
        const std::string id = config::uuid4();
        c.run("INSERT INTO attempts(id, kind, subject, at) VALUES(?, ?, ?, ?)",
              {id, kind, subject, now_seconds()});
        return id;
    }

    std::string portrait_url(const std::string& slug, const std::string& media_type) const {
        return public_base + API + "/media/portraits/" + slug + extension_for(media_type);
    }

    // A catalog entry from its row: the list form carries only the character's id and client
    // submission id (kept in entry_json), the full form the whole definition.
    Json catalog_entry(const Json& row) const {
        Json entry = config::parse_json_or_discarded(str(row, "entry_json"));
        entry["stats"]["installs"] = num(row, "installs");
        entry["portrait_url"] = portrait_url(str(row, "slug"), str(row, "portrait_type"));
        if (row.contains("character_json")) {
            entry["character"] = config::parse_json_or_discarded(str(row, "character_json"));
        }
        return entry;
    }

    std::string store_portrait(Connection& c, const std::string& media_type, std::string bytes) {
        const std::string id = config::uuid4();
        c.run("INSERT INTO portraits(id, media_type, data) VALUES(?, ?, ?)",
              {id, media_type, Blob{std::move(bytes)}});
        return id;
    }

    void publish(Connection& c, const std::string& slug, Json character,
                 const std::string& creator_handle, const std::string& access_tier,
                 const Json& stats, bool featured, bool founding, const std::string& portrait_id,
                 const std::string& portrait_type) {
        const std::string name = text_field(character, "name");
        const std::string published_at = now_text();
        const std::string summary = text_field(character, "summary");
        const std::string description = text_field(character, "description");
        Json light = {{"id", character.value("id", Json(""))}};
        const std::string client_id =
            text_field(character.value("publishing", Json::object()), "client_submission_id");
        if (!client_id.empty()) {
            light["publishing"] = {{"client_submission_id", client_id}};
        }
        Json entry = {{"slug", slug},
                      {"id", slug},
                      {"name", name},
                      {"category", text_field(character, "category").empty()
                                       ? std::string("Other")
                                       : text_field(character, "category")},
                      {"summary", summary.empty() ? description : summary},
                      {"description", description.empty() ? summary : description},
                      {"creator_handle", creator_handle},
                      {"stats", stats},
                      {"published_at", published_at},
                      {"updated_at", published_at},
                      {"featured", featured},
                      {"founding", founding},
                      {"access_tier", access_tier},
                      {"initials", initials_of(name)},
                      {"version", 1},
                      {"character", light}};
        c.run(
            "INSERT INTO catalog(slug, seq, entry_json, character_json, portrait_id, "
            "portrait_type, installs, featured, published_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {slug, c.count("SELECT COUNT(*) FROM catalog"), dump(entry), dump(character),
             portrait_id, portrait_type, static_cast<std::int64_t>(stats.value("installs", 0)),
             static_cast<std::int64_t>(featured ? 1 : 0), published_at});
    }

    void add_event(Connection& c, const std::string& submission_id, const std::string& action,
                   const std::string& notes) {
        c.run(
            "INSERT INTO review_events(submission_id, action, created_at, review_notes) "
            "VALUES(?, ?, ?, ?)",
            {submission_id, action, now_text(), notes});
    }

    void seed_owner(Connection& c) {
        if (options.owner_email.empty() || options.owner_password.empty()) {
            return;
        }
        const std::string email = owner_email();
        if (!valid_email(email)) {
            throw std::runtime_error("The owner e-mail address is not valid.");
        }
        if (utf8_length(options.owner_password) < MIN_PASSWORD_CHARS) {
            throw std::runtime_error("The owner password needs at least 10 characters.");
        }
        if (!c.one("SELECT id FROM users WHERE email = ?", {email})) {
            create_user(c, email, hash_password(options.owner_password, options.pbkdf2_iterations));
        }
    }

    // Fills the catalog up to `size` entries with numbered variants of the samples, sharing one
    // portrait (for load tests of a large catalog).
    void seed_large_catalog(Connection& c, std::int64_t size) {
        const auto samples = sample_catalog();
        std::int64_t count = c.count("SELECT COUNT(*) FROM catalog");
        if (count >= size) {
            return;
        }
        const std::string portrait =
            store_portrait(c, "image/png", paint_sample_portrait(samples.front().palette));
        for (; count < size; ++count) {
            const auto& sample = samples[static_cast<std::size_t>(count) % samples.size()];
            Json character = sample.character;
            character["id"] = config::uuid4();
            character["name"] = text_field(sample.character, "name") + " " + std::to_string(count);
            publish(c, slugify(text_field(character, "name")), character, "Quellor Studio", "free",
                    sample.stats, false, false, portrait, "image/png");
        }
    }

    void seed_samples(Connection& c) {
        if (c.count("SELECT COUNT(*) FROM catalog") == 0) {
            for (const auto& sample : sample_catalog()) {
                const std::string portrait =
                    store_portrait(c, "image/png", paint_sample_portrait(sample.palette));
                publish(c, slugify(text_field(sample.character, "name")), sample.character,
                        "Quellor Studio", "free", sample.stats, sample.featured, sample.founding,
                        portrait, "image/png");
            }
        }
        if (c.count("SELECT COUNT(*) FROM submissions") == 0) {
            const std::string email = "sample.creator@example.invalid";
            auto user = c.one("SELECT id FROM users WHERE email = ?", {email});
            // An unusable password: nobody can sign in to the sample creator's account.
            const std::string user_id = user ? str(*user, "id") : create_user(c, email, "!").id;
            const SampleCharacter sample = sample_pending_submission();
            const std::string id = config::uuid4();
            insert_submission(
                c, id, user_id, text_field(sample.character["publishing"], "client_submission_id"),
                sample.character, "hedgewriter", "1.0.0",
                store_portrait(c, "image/png", paint_sample_portrait(sample.palette)));
            add_event(c, id, "submitted", "");
        }
    }

    void insert_submission(Connection& c, const std::string& id, const std::string& user_id,
                           const std::string& client_id, const Json& character,
                           const std::string& handle, const std::string& client_version,
                           const std::string& portrait_id) {
        const std::string category = text_field(character, "category");
        c.run(
            "INSERT INTO submissions(id, user_id, client_submission_id, status, "
            "character_name, category, creator_handle, rights_confirmed, client_version, "
            "submitted_at, character_json, portrait_id, revision) "
            "VALUES(?, ?, ?, 'pending', ?, ?, ?, 1, ?, ?, ?, ?, 1)",
            {id, user_id, client_id, text_field(character, "name"),
             category.empty() ? std::string("Other") : category, handle, client_version, now_text(),
             dump(character), portrait_id});
    }

    // The columns of a submission that lists show; never the definition or the portrait.
    static constexpr const char* SUMMARY_COLUMNS =
        "s.id AS id, s.status AS status, s.character_name AS character_name, "
        "s.creator_handle AS creator_handle, s.category AS category, "
        "s.submitted_at AS submitted_at, s.revision AS revision, u.email AS email";

    Json submission_summary(const Json& row) const {
        return {{"id", row.at("id")},
                {"status", row.at("status")},
                {"character_name", row.at("character_name")},
                {"creator_handle", row.at("creator_handle")},
                {"category", row.at("category")},
                {"submitted_at", row.at("submitted_at")},
                {"revision", row.at("revision")},
                {"email", row.value("email", Json(""))}};
    }

    Json submission_row(Connection& c, const std::string& id, bool with_definition) {
        const std::string columns =
            std::string(SUMMARY_COLUMNS) +
            (with_definition ? ", s.client_version AS client_version, s.rights_confirmed AS "
                               "rights_confirmed, s.review_notes AS review_notes, "
                               "s.published_character_id AS published_character_id, "
                               "s.character_json AS character_json, s.portrait_id AS portrait_id"
                             : "");
        const auto row = c.one("SELECT " + columns +
                                   " FROM submissions s JOIN users u ON u.id = s.user_id "
                                   "WHERE s.id = ?",
                               {id});
        if (!row) {
            throw ApiError{404, "NOT_FOUND", "This submission does not exist."};
        }
        return *row;
    }

    // ---- handlers -------------------------------------------------------------------------

    void handle_register(const httplib::Request& req, httplib::Response& res) {
        const Json body = parse_object(req);
        const std::string email = normalize_email(text_field(body, "email"));
        const std::string password = text_field(body, "password");
        if (!valid_email(email)) {
            throw bad_request("INVALID_EMAIL", "Enter a valid e-mail address.");
        }
        if (password.size() > MAX_PASSWORD_BYTES) {
            throw bad_request("PASSWORD_TOO_LONG", "Use a password of at most 1,024 bytes.");
        }
        if (utf8_length(password) < MIN_PASSWORD_CHARS) {
            throw bad_request("WEAK_PASSWORD", "Use a password with at least 10 characters.");
        }
        if (!options.owner_email.empty() && email == owner_email()) {
            throw ApiError{403, "EMAIL_RESERVED", "This e-mail address cannot be registered."};
        }
        {
            auto c = db->lease();
            Transaction transaction(*c, true);
            reserve_attempt(*c, "register_address", client_address(req),
                            options.max_registrations_per_address, options.registration_window,
                            "Too many new accounts from this address. Try again later.");
            transaction.commit();
        }
        const std::string hash = hash_password(password, options.pbkdf2_iterations);
        auto c = db->lease();
        Transaction transaction(*c, true);
        if (c->one("SELECT id FROM users WHERE email = ?", {email})) {
            throw ApiError{409, "EMAIL_TAKEN", "An account with this e-mail already exists."};
        }
        User user;
        try {
            user = create_user(*c, email, hash);
        } catch (const DatabaseError& error) {
            if (error.kind() != DatabaseError::Kind::duplicate) {
                throw;
            }
            // A registration of the same e-mail that committed first.
            throw ApiError{409, "EMAIL_TAKEN", "An account with this e-mail already exists."};
        }
        const std::string token = create_session(*c, user.id);
        transaction.commit();
        c.release();
        send_ok(res, {{"session_token", token}, {"account", account_json(user)}});
    }

    void handle_login(const httplib::Request& req, httplib::Response& res) {
        const Json body = parse_object(req);
        const std::string email = normalize_email(text_field(body, "email"));
        const std::string password = text_field(body, "password");
        if (email.empty() || email.size() > 254 || password.size() > MAX_PASSWORD_BYTES) {
            throw ApiError{401, "INVALID_CREDENTIALS", "Incorrect e-mail or password."};
        }
        // The attempt is counted before the password is checked: parallel attempts cannot all
        // pass the limit while their hashes run.
        const std::string address = client_address(req);
        const std::string pair = email + "\n" + address;
        std::optional<Json> row;
        std::vector<std::string> reserved;
        {
            auto c = db->lease();
            Transaction transaction(*c, true);
            const char* limited = "Too many sign-in attempts. Try again in a few minutes.";
            reserved.push_back(reserve_attempt(*c, "sign_in_pair", pair,
                                               options.max_failed_sign_ins, options.sign_in_window,
                                               limited));
            reserved.push_back(reserve_attempt(*c, "sign_in_account", email,
                                               options.max_failed_sign_ins_per_account,
                                               options.sign_in_window, limited));
            reserved.push_back(reserve_attempt(*c, "sign_in_address", address,
                                               options.max_failed_sign_ins_per_address,
                                               options.sign_in_window, limited));
            row = c->one("SELECT id, role, password_hash FROM users WHERE email = ?", {email});
            transaction.commit();
        }
        // The key derivation runs outside any lock; an unknown account costs the same time.
        bool matches = false;
        std::string stored;
        if (row) {
            stored = str(*row, "password_hash");
            matches = verify_password(password, stored);
        } else {
            hash_password(password, options.pbkdf2_iterations);
        }
        if (!matches) {
            throw ApiError{401, "INVALID_CREDENTIALS", "Incorrect e-mail or password."};
        }
        // A hash made with fewer rounds than today's is replaced while the password is at hand.
        std::string rehashed;
        if (rounds_of(stored) < options.pbkdf2_iterations) {
            rehashed = hash_password(password, options.pbkdf2_iterations);
        }
        const User user{str(*row, "id"), email, role_of(email, str(*row, "role"))};
        auto c = db->lease();
        Transaction transaction(*c, true);
        // Success forgets this address's failures on the account, and this attempt itself.
        c->run("DELETE FROM attempts WHERE (kind = 'sign_in_pair' AND subject = ?) OR id IN (?, ?)",
               {pair, reserved[1], reserved[2]});
        if (!rehashed.empty()) {
            c->run("UPDATE users SET password_hash = ? WHERE id = ? AND password_hash = ?",
                   {rehashed, user.id, stored});
        }
        const std::string token = create_session(*c, user.id);
        transaction.commit();
        c.release();
        send_ok(res, {{"session_token", token}, {"account", account_json(user)}});
    }

    void handle_me(const httplib::Request& req, httplib::Response& res) {
        auto c = db->read_lease();
        const User user = require_user(*c, req);
        c.release();
        send_ok(res, {{"account", account_json(user)}});
    }

    void handle_logout(const httplib::Request& req, httplib::Response& res) {
        const std::string header = req.get_header_value("Authorization");
        if (header.size() > 7 && config::ascii_lower(header.substr(0, 7)) == "bearer ") {
            auto c = db->lease();
            c->run("DELETE FROM sessions WHERE token_hash = ?",
                   {sha256_hex(config::trim(header.substr(7)))});
        }
        send_ok(res);
    }

    void handle_submit(const httplib::Request& req, httplib::Response& res) {
        const User user = [&] {
            auto c = db->lease();
            return require_user(*c, req);
        }();
        const Json body = parse_object(req);
        const std::string client_id = config::trim(text_field(body, "client_submission_id"));
        const std::string handle = config::trim(text_field(body, "creator_handle"));
        const Json character = body.value("character", Json());
        const Json portrait = body.value("portrait", Json());
        if (client_id.empty() || client_id.size() > 128) {
            throw bad_request("INVALID_SUBMISSION_ID", "Submission identifier is missing.");
        }
        if (handle.empty() || utf8_length(handle) > 60) {
            throw bad_request("INVALID_CREATOR_HANDLE",
                              "Enter a creator name or handle of at most 60 characters.");
        }
        const auto rights = body.find("rights_confirmed");
        if (rights == body.end() || !rights->is_boolean() || !rights->get<bool>()) {
            throw bad_request("RIGHTS_NOT_CONFIRMED",
                              "Confirm that you have the rights to publish it.");
        }
        if (!character.is_object() || config::trim(text_field(character, "name")).empty() ||
            utf8_length(text_field(character, "name")) > 120) {
            throw bad_request("INVALID_CHARACTER", "The character needs a name.");
        }
        Json stored = character;
        stored.erase("_folder");
        Json publishing = stored.value("publishing", Json::object());
        if (!publishing.is_object()) {
            publishing = Json::object();
        }
        publishing["client_submission_id"] = client_id;
        publishing["creator_handle"] = handle;
        stored["publishing"] = publishing;
        const std::string definition = dump(stored);
        if (definition.size() > MAX_CHARACTER_JSON_BYTES) {
            throw ApiError{413, "CHARACTER_TOO_LARGE", "The character definition is too large."};
        }
        auto bytes = config::base64_decode(text_field(portrait, "data_base64"));
        if (!bytes || bytes->empty()) {
            throw bad_request("PORTRAIT_REQUIRED", "A portrait is required before submission.");
        }
        if (bytes->size() > MAX_PORTRAIT_BYTES) {
            throw ApiError{413, "PORTRAIT_TOO_LARGE",
                           "Character portrait must be 6 MB or smaller."};
        }
        const std::string media_type = sniff_image_type(*bytes);
        if (media_type.empty()) {
            throw bad_request("INVALID_PORTRAIT", "The portrait must be a PNG, JPEG, WebP or GIF.");
        }
        const std::string client_version = text_field(body, "client_version").substr(0, 40);
        const std::string category = text_field(stored, "category").empty()
                                         ? std::string("Other")
                                         : text_field(stored, "category");

        // The portrait goes in before the transaction, so its bytes are never copied while
        // other writers wait; one left unused by a refusal is removed again.
        const std::string previous = current_portrait(user.id, client_id);
        std::string portrait_id;
        if (previous.empty() || !same_portrait(previous, *bytes)) {
            auto c = db->lease();
            portrait_id = store_portrait(*c, media_type, *bytes);
        }
        std::string id;
        try {
            auto c = db->lease();
            Transaction transaction(*c, true);
            // One account's submissions are taken one at a time, so its pending count and the
            // retry of one client submission id stay exact.
            c->run(std::string("SELECT id FROM users WHERE id = ?") + c->for_update(), {user.id});
            const auto existing = c->one(
                "SELECT id, status, character_json, portrait_id FROM submissions "
                "WHERE user_id = ? AND client_submission_id = ?",
                {user.id, client_id});
            if (existing) {
                // A resubmission of the same character: while pending it takes the new content,
                // and changed content is a new revision that the owner has not seen yet.
                id = str(*existing, "id");
                if (str(*existing, "status") != "pending") {
                    throw ApiError{409, "ALREADY_REVIEWED",
                                   "This submission has already been reviewed."};
                }
                const std::string old_portrait = str(*existing, "portrait_id");
                if (portrait_id.empty() && old_portrait != previous) {
                    // Another resubmission changed it since it was compared.
                    portrait_id = store_portrait(*c, media_type, *bytes);
                }
                if (str(*existing, "character_json") != definition || !portrait_id.empty()) {
                    c->run(
                        "UPDATE submissions SET character_name = ?, category = ?, "
                        "creator_handle = ?, client_version = ?, character_json = ?, "
                        "portrait_id = ?, revision = revision + 1 WHERE id = ?",
                        {text_field(stored, "name"), category, handle, client_version, definition,
                         portrait_id.empty() ? old_portrait : portrait_id, id});
                    if (!portrait_id.empty()) {
                        c->run("DELETE FROM portraits WHERE id = ?", {old_portrait});
                    }
                }
                add_event(*c, id, "resubmitted", "");
            } else {
                if (c->count("SELECT COUNT(*) FROM submissions WHERE user_id = ? AND status = "
                             "'pending'",
                             {user.id}) >= options.max_pending_submissions) {
                    throw ApiError{429, "TOO_MANY_PENDING",
                                   "You have too many submissions waiting for review. Wait for a "
                                   "decision before sending more."};
                }
                if (portrait_id.empty()) {
                    portrait_id = store_portrait(*c, media_type, *bytes);
                }
                id = config::uuid4();
                insert_submission(*c, id, user.id, client_id, stored, handle, client_version,
                                  portrait_id);
                add_event(*c, id, "submitted", "");
            }
            transaction.commit();
        } catch (...) {
            drop_portrait(portrait_id);
            throw;
        }
        Json row;
        {
            auto c = db->read_lease();
            row = submission_row(*c, id, false);
        }
        send_ok(res, {{"submission", submission_summary(row)}});
    }

    // The portrait id of the account's submission with this client id; empty when none.
    std::string current_portrait(const std::string& user_id, const std::string& client_id) {
        auto c = db->read_lease();
        const auto row = c->one(
            "SELECT portrait_id FROM submissions WHERE user_id = ? AND client_submission_id = ?",
            {user_id, client_id});
        return row ? str(*row, "portrait_id") : std::string();
    }

    bool same_portrait(const std::string& portrait_id, const std::string& bytes) {
        auto c = db->read_lease();
        return c->bytes("SELECT data FROM portraits WHERE id = ?", {portrait_id}) == bytes;
    }

    // Removes a portrait stored for a submission that was then refused or failed.
    void drop_portrait(const std::string& portrait_id) noexcept {
        if (portrait_id.empty()) {
            return;
        }
        try {
            auto c = db->lease();
            c->run(
                "DELETE FROM portraits WHERE id = ? AND NOT EXISTS (SELECT 1 FROM submissions "
                "WHERE portrait_id = ?)",
                {portrait_id, portrait_id});
        } catch (const std::exception&) {
            // Left behind when the database is gone; it is never linked to anything.
        }
    }

    void handle_my_submissions(const httplib::Request& req, httplib::Response& res) {
        auto c = db->read_lease();
        const User user = require_user(*c, req);
        const auto [limit, offset] = page_of(req, 100, 100);
        const auto found = c->query(std::string("SELECT ") + SUMMARY_COLUMNS +
                                        " FROM submissions s JOIN users u ON u.id = "
                                        "s.user_id WHERE s.user_id = ? "
                                        "ORDER BY s.submitted_at DESC, s.id LIMIT ? OFFSET ?",
                                    {user.id, limit, offset});
        c.release();
        Json rows = Json::array();
        for (const auto& row : found) {
            rows.push_back(submission_summary(row));
        }
        send_ok(res, {{"submissions", rows}});
    }

    void handle_review_queue(const httplib::Request& req, httplib::Response& res) {
        auto c = db->read_lease();
        require_owner(*c, req);
        const std::string status =
            req.has_param("status") ? req.get_param_value("status") : std::string("pending");
        if (status != "pending" && status != "published" && status != "rejected" &&
            status != "all") {
            throw bad_request("INVALID_STATUS", "Unknown review queue filter.");
        }
        const auto [limit, offset] = page_of(req, 200, 500);
        const std::string select = std::string("SELECT ") + SUMMARY_COLUMNS +
                                   " FROM submissions s JOIN users u ON u.id = s.user_id ";
        // One row past the page tells whether another page follows.
        const std::string order = " ORDER BY s.submitted_at, s.id LIMIT ? OFFSET ?";
        auto rows = status == "all" ? c->query(select + order, {limit + 1, offset})
                                    : c->query(select + "WHERE s.status = ?" + order,
                                               {status, limit + 1, offset});
        const auto totals =
            c->query("SELECT status, COUNT(*) AS n FROM submissions GROUP BY status");
        c.release();
        const bool has_more = static_cast<std::int64_t>(rows.size()) > limit;
        rows.resize(std::min<std::size_t>(rows.size(), static_cast<std::size_t>(limit)));
        Json list = Json::array();
        for (const auto& row : rows) {
            list.push_back(submission_summary(row));
        }
        Json counts = {{"pending", 0}, {"published", 0}, {"rejected", 0}};
        for (const auto& row : totals) {
            counts[str(row, "status")] = num(row, "n");
        }
        Json reply = page_keys(limit, offset, has_more);
        reply["submissions"] = std::move(list);
        reply["counts"] = std::move(counts);
        send_ok(res, std::move(reply));
    }

    void handle_review_detail(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        auto c = db->lease();
        const User owner = require_owner(*c, req);
        // The revision shown is recorded with the reading, so a decision can tell whether the
        // owner saw what it would publish.
        Transaction transaction(*c, true);
        const Json row = submission_row(*c, id, true);
        c->run(
            "INSERT INTO submission_views(submission_id, user_id, revision) VALUES(?, ?, ?) "
            "ON CONFLICT(submission_id, user_id) DO UPDATE SET revision = excluded.revision",
            {id, owner.id, num(row, "revision")});
        Json events = Json::array();
        for (const auto& event :
             c->query("SELECT action, created_at, review_notes FROM review_events "
                      "WHERE submission_id = ? ORDER BY seq",
                      {id})) {
            events.push_back(event);
        }
        transaction.commit();
        c.release();
        Json submission = submission_summary(row);
        submission["client_version"] = row.at("client_version");
        submission["rights_confirmed"] = num(row, "rights_confirmed") != 0;
        submission["character"] = config::parse_json_or_discarded(str(row, "character_json"));
        submission["review_events"] = events;
        submission["review_notes"] = row.at("review_notes");
        submission["published_character_id"] = row.at("published_character_id");
        send_ok(res, {{"submission", submission}});
    }

    void handle_review_portrait(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        auto c = db->read_lease();
        require_owner(*c, req);
        const auto row = c->one(
            "SELECT p.id AS id, p.media_type AS media_type FROM submissions s "
            "JOIN portraits p ON p.id = s.portrait_id WHERE s.id = ?",
            {id});
        if (!row) {
            throw ApiError{404, "NOT_FOUND", "This submission does not exist."};
        }
        send_portrait(req, res, c, *row, "private, no-cache");
    }

    // Sends the portrait row `row` names (id, media_type). Portrait rows never change (a new
    // revision gets a new row), so the id is the version: a client holding it gets 304 and the
    // bytes are not even read.
    void send_portrait(const httplib::Request& req, httplib::Response& res, Database::Lease& c,
                       const Json& row, const char* cache_control) {
        SharedImage image{nullptr, str(row, "media_type"), "\"" + str(row, "id") + "\""};
        if (req.get_header_value("If-None-Match") != image.etag) {
            auto bytes = c->bytes("SELECT data FROM portraits WHERE id = ?", {str(row, "id")});
            if (!bytes) {
                throw ApiError{404, "NOT_FOUND", "No such portrait."};
            }
            image.bytes = std::make_shared<const std::string>(std::move(*bytes));
        }
        c.release();
        send_image(req, res, image, cache_control);
    }

    void handle_review_decision(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        const User owner = [&] {
            auto c = db->lease();
            return require_owner(*c, req);
        }();
        const Json body = parse_object(req);
        const std::string decision = text_field(body, "decision");
        const std::string notes = config::trim(text_field(body, "review_notes"));
        std::string tier = text_field(body, "access_tier");
        if (tier.empty()) {
            tier = "discover";
        }
        if (decision != "approve" && decision != "reject") {
            throw bad_request("INVALID_DECISION", "The decision must be approve or reject.");
        }
        if (tier != "discover" && tier != "free") {
            throw bad_request("INVALID_ACCESS_TIER", "Unknown access tier.");
        }
        if (notes.size() > MAX_NOTES_BYTES) {
            throw bad_request("NOTES_TOO_LONG", "Review notes are too long.");
        }
        if (decision == "reject" && notes.empty()) {
            throw bad_request("NOTES_REQUIRED", "Enter review notes before rejecting.");
        }
        auto c = db->lease();
        Transaction transaction(*c, true);
        // Decisions on one submission are taken one at a time; the row lock is enough.
        c->run(std::string("SELECT id FROM submissions WHERE id = ?") + c->for_update(), {id});
        const Json row = submission_row(*c, id, true);
        if (str(row, "status") != "pending") {
            throw ApiError{409, "ALREADY_REVIEWED", "This submission has already been reviewed."};
        }
        // A decision applies to the revision this owner last opened, and to no other.
        const auto seen =
            c->one("SELECT revision FROM submission_views WHERE submission_id = ? AND user_id = ?",
                   {id, owner.id});
        if (!seen) {
            throw ApiError{409, "SUBMISSION_CHANGED",
                           "Open this submission and review it before deciding."};
        }
        if (num(*seen, "revision") != num(row, "revision")) {
            throw ApiError{409, "SUBMISSION_CHANGED",
                           "This submission changed after you opened it. Reload it and review "
                           "the new version."};
        }
        Json reply = Json::object();
        if (decision == "approve") {
            Json character = config::parse_json_or_discarded(str(row, "character_json"));
            std::string slug = slugify(str(row, "character_name"));
            // Two approvals of one name could otherwise both find the slug free.
            c->lock("slug\n" + slug);
            if (c->one("SELECT slug FROM catalog WHERE slug = ?", {slug})) {
                slug += "-" + id.substr(0, 8);
            }
            Json& publishing = character["publishing"];
            publishing["status"] = "published";
            publishing["reviewed_at"] = now_text();
            const Json zero = {{"installs", 0},           {"favorites", 0},
                               {"rating_average", 0.0},   {"rating_count", 0},
                               {"repeat_chat_rate", 0.0}, {"reports", 0}};
            const auto portrait = c->one("SELECT id, media_type FROM portraits WHERE id = ?",
                                         {str(row, "portrait_id")});
            // The entry shares the submission's portrait: portrait rows never change, and a
            // reviewed submission takes no new one.
            publish(*c, slug, character, str(row, "creator_handle"), tier, zero, false, false,
                    str(*portrait, "id"), str(*portrait, "media_type"));
            c->run(
                "UPDATE submissions SET status = 'published', review_notes = ?, "
                "published_character_id = ? WHERE id = ?",
                {notes, slug, id});
            add_event(*c, id, "approved", notes);
            reply["published_character"] = {{"slug", slug}};
        } else {
            c->run("UPDATE submissions SET status = 'rejected', review_notes = ? WHERE id = ?",
                   {notes, id});
            add_event(*c, id, "rejected", notes);
        }
        const Json summary = submission_row(*c, id, false);
        transaction.commit();
        c.release();
        reply["submission"] = submission_summary(summary);
        send_ok(res, reply);
    }

    static constexpr const char* CATALOG_COLUMNS =
        "slug, entry_json, installs, portrait_type, featured, published_at, seq";
    // The list's order, which the catalog_by_order index keeps.
    static constexpr const char* CATALOG_ORDER =
        " ORDER BY featured DESC, published_at DESC, seq, slug";
    // The rows after a cursor's row in that order.
    static constexpr const char* AFTER_CURSOR =
        " WHERE featured < ? OR (featured = ? AND (published_at < ? OR (published_at = ? AND "
        "(seq > ? OR (seq = ? AND slug > ?)))))";

    // A cursor names the last row of a page by its place in the list's order, so the next page
    // starts there at once however deep it is (an offset counts every row before it).
    static std::string cursor_of(const Json& row) {
        return config::base64_encode(
            dump(Json::array({num(row, "featured"), str(row, "published_at"), num(row, "seq"),
                              str(row, "slug")})),
            true);
    }
    static Params after_cursor(const std::string& cursor) {
        const auto text = config::base64_decode(cursor, true);
        const Json key = text ? config::parse_json_or_discarded(*text) : Json();
        if (!key.is_array() || key.size() != 4 || !key[0].is_number_integer() ||
            !key[1].is_string() || !key[2].is_number_integer() || !key[3].is_string()) {
            throw bad_request("INVALID_CURSOR", "The cursor is not one this list gave.");
        }
        const auto featured = key[0].get<std::int64_t>();
        const auto published = key[1].get<std::string>();
        const auto seq = key[2].get<std::int64_t>();
        return {featured, featured, published, published, seq, seq, key[3].get<std::string>()};
    }

    void handle_catalog(const httplib::Request& req, httplib::Response& res) {
        const auto [limit, offset] = page_of(req, 100, 100);
        const bool keyed = req.has_param("cursor");
        Params params = keyed ? after_cursor(req.get_param_value("cursor")) : Params{};
        params.emplace_back(limit + 1);  // one row past the page tells whether more follow
        params.emplace_back(offset);
        auto c = db->read_lease();
        auto rows = c->query(std::string("SELECT ") + CATALOG_COLUMNS + " FROM catalog" +
                                 (keyed ? AFTER_CURSOR : "") + CATALOG_ORDER + " LIMIT ? OFFSET ?",
                             params);
        c.release();
        const bool has_more = static_cast<std::int64_t>(rows.size()) > limit;
        rows.resize(std::min<std::size_t>(rows.size(), static_cast<std::size_t>(limit)));
        Json characters = Json::array();
        for (const auto& row : rows) {
            characters.push_back(catalog_entry(row));
        }
        Json reply = page_keys(limit, offset, has_more);
        if (keyed) {
            reply["next_offset"] = nullptr;  // an offset from a cursor's row names no page
        }
        reply["next_cursor"] = has_more ? Json(cursor_of(rows.back())) : Json(nullptr);
        reply["characters"] = std::move(characters);
        send_ok(res, std::move(reply));
    }

    void handle_catalog_entry(const httplib::Request& req, httplib::Response& res) {
        auto c = db->read_lease();
        const auto row = c->one(std::string("SELECT ") + CATALOG_COLUMNS +
                                    ", character_json FROM catalog WHERE slug = ?",
                                {std::string(req.matches[1])});
        c.release();
        if (!row) {
            throw ApiError{404, "NOT_FOUND", "This character is not in the catalog."};
        }
        send_ok(res, {{"character", catalog_entry(*row)}});
    }

    // One statement, so installs need no transaction and no lock and are counted exactly.
    void handle_install(const httplib::Request& req, httplib::Response& res) {
        auto c = db->lease();
        const auto row =
            c->one("UPDATE catalog SET installs = installs + 1 WHERE slug = ? RETURNING installs",
                   {std::string(req.matches[1])});
        c.release();
        if (!row) {
            throw ApiError{404, "NOT_FOUND", "This character is not in the catalog."};
        }
        send_ok(res, {{"installs", num(*row, "installs")}});
    }

    // The built-in character's portrait, read from the assets once at start.
    void handle_builtin_portrait(const httplib::Request& req, httplib::Response& res) {
        if (!builtin_portrait.bytes) {
            throw ApiError{404, "NOT_FOUND", "No such portrait."};
        }
        send_image(req, res, builtin_portrait, "public, max-age=86400");
    }

    void load_builtin_portrait() {
        if (options.assets_dir.empty()) {
            return;
        }
        const auto bytes =
            config::read_file(options.assets_dir / "default_characters" / "nell-harrow.png");
        if (!bytes || sniff_image_type(*bytes) != "image/png") {
            return;
        }
        builtin_portrait = {std::make_shared<const std::string>(*bytes), "image/png",
                            "\"" + sha256_hex(*bytes).substr(0, 32) + "\""};
    }

    void handle_portrait_image(const httplib::Request& req, httplib::Response& res) {
        auto c = db->read_lease();
        const auto row = c->one(
            "SELECT portrait_id AS id, portrait_type AS media_type FROM catalog WHERE slug = ?",
            {std::string(req.matches[1])});
        if (!row || extension_for(str(*row, "media_type")) != "." + std::string(req.matches[2])) {
            throw ApiError{404, "NOT_FOUND", "No such portrait."};
        }
        // A published entry's portrait never changes.
        send_portrait(req, res, c, *row, "public, max-age=86400");
    }

    // Checks made on the headers alone, before any body is read: the host the request names
    // (a page elsewhere cannot reach this service through a rebound DNS name), the body's type
    // (a browser form cannot post here), and for the routes that need an account, the caller.
    httplib::Server::HandlerResponse pre_route(const httplib::Request& req,
                                               httplib::Response& res) {
        try {
            const std::string named = host_name_of(req.get_header_value("Host"));
            if (std::find(allowed_hosts.begin(), allowed_hosts.end(), named) ==
                allowed_hosts.end()) {
                throw ApiError{421, "HOST_NOT_ALLOWED",
                               "This service does not answer for that host name."};
            }
            const bool has_body =
                req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                req.method == "DELETE" || req.has_header("Transfer-Encoding") ||
                (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
            if (has_body &&
                media_type_of(req.get_header_value("Content-Type")) != "application/json") {
                throw ApiError{415, "UNSUPPORTED_MEDIA_TYPE",
                               "Send the request body as application/json."};
            }
            // A body declared too large is refused before a byte of it is read.
            if (declared_length(req) > MAX_REQUEST_BYTES) {
                throw ApiError{413, "PAYLOAD_TOO_LARGE", "The request is too large."};
            }
            const std::string api = API;
            if (req.method == "POST" &&
                (req.path == api + "/submissions" || req.path.rfind(api + "/review/", 0) == 0)) {
                with_retry(req, [&] {
                    auto c = db->read_lease();
                    if (req.path == api + "/submissions") {
                        require_user(*c, req);
                    } else {
                        require_owner(*c, req);
                    }
                });
            }
            return httplib::Server::HandlerResponse::Unhandled;
        } catch (const ApiError& error) {
            send_error(res, error);
        } catch (const DatabaseError&) {
            send_unavailable(res);
        } catch (const std::exception&) {
            send_error(res,
                       {500, "INTERNAL_ERROR", "The service could not complete this request."});
        }
        GuardedServer::close_after_reply();  // the body, if any, stays unread
        return httplib::Server::HandlerResponse::Handled;
    }

    // Runs `step` once more on a fresh connection when its connection broke and nothing it
    // changed can have been committed (or it only reads); the second failure is final.
    template <typename Step>
    static void with_retry(const httplib::Request& req, Step step) {
        try {
            step();
        } catch (const DatabaseError& error) {
            const bool lost =
                error.kind() == DatabaseError::Kind::lost ||
                (error.kind() == DatabaseError::Kind::lost_maybe && req.method == "GET");
            if (!lost) {
                throw;
            }
            step();
        }
    }

    static void send_unavailable(httplib::Response& res) {
        res.set_header("Retry-After", "1");
        send_error(res, {503, "SERVICE_UNAVAILABLE",
                         "The service is unavailable for a moment. Try again shortly."});
    }

    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    httplib::Server::Handler wrap(Handler handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            try {
                with_retry(req, [&] { (this->*handler)(req, res); });
            } catch (const ApiError& error) {
                send_error(res, error);
            } catch (const DatabaseError&) {
                // The database is down, restarting, or cancelled the statement.
                send_unavailable(res);
            } catch (const std::exception&) {
                send_error(res,
                           {500, "INTERNAL_ERROR", "The service could not complete this request."});
            }
        };
    }

    void install_routes() {
        const std::string api = API;
        server->set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) {
                return pre_route(req, res);
            });
        server->Post(api + "/auth/register", wrap(&Impl::handle_register));
        server->Post(api + "/auth/login", wrap(&Impl::handle_login));
        server->Post(api + "/auth/logout", wrap(&Impl::handle_logout));
        server->Get(api + "/account/me", wrap(&Impl::handle_me));
        server->Post(api + "/submissions", wrap(&Impl::handle_submit));
        server->Get(api + "/submissions/mine", wrap(&Impl::handle_my_submissions));
        server->Get(api + "/review/submissions", wrap(&Impl::handle_review_queue));
        server->Get(api + "/review/submissions/(.+)/portrait", wrap(&Impl::handle_review_portrait));
        server->Post(api + "/review/submissions/(.+)/decision",
                     wrap(&Impl::handle_review_decision));
        server->Get(api + "/review/submissions/(.+)", wrap(&Impl::handle_review_detail));
        server->Get(api + "/discover", wrap(&Impl::handle_catalog));
        server->Post(api + "/discover/([^/]+)/install", wrap(&Impl::handle_install));
        server->Get(api + "/discover/([^/]+)", wrap(&Impl::handle_catalog_entry));
        server->Get(api + "/assets/portraits/nell-harrow\\.png",
                    wrap(&Impl::handle_builtin_portrait));
        server->Get(api + "/media/portraits/([a-z0-9-]+)\\.(png|jpg|webp|gif)",
                    wrap(&Impl::handle_portrait_image));
        server->set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty()) {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                if (res.status == 413 || GuardedServer::body_too_large()) {
                    send_error(res, {413, "PAYLOAD_TOO_LARGE", "The request is too large."});
                } else if (res.status == 404) {
                    send_error(res, {404, "NOT_FOUND", "Not found."});
                } else {
                    send_error(res, {res.status, "BAD_REQUEST", "The request could not be read."});
                }
                return httplib::Server::HandlerResponse::Handled;
            }));
    }
};

DevService::DevService(DevServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

DevService::~DevService() {
    stop();
}

int DevService::start(const std::string& host, int port) {
    std::lock_guard run_lock(impl_->run_mutex);
    if (impl_->running) {
        throw std::logic_error("The development service is already running.");
    }
    impl_->db = Database::open(impl_->options.database, impl_->options.data_dir);
    {
        auto c = impl_->db->lease();
        Transaction transaction(*c, true);
        impl_->seed_owner(*c);
        if (impl_->options.seed) {
            impl_->seed_samples(*c);
        }
        if (impl_->options.seed_catalog_size > 0) {
            impl_->seed_large_catalog(*c, impl_->options.seed_catalog_size);
        }
        transaction.commit();
    }
    impl_->load_builtin_portrait();
    RequestLimits limits;
    limits.header_time = impl_->options.header_time;
    limits.body_time = impl_->options.body_time;
    limits.max_body_bytes = MAX_REQUEST_BYTES;
    impl_->server = std::make_unique<GuardedServer>(limits, impl_->options.worker_threads);
    impl_->install_routes();
    impl_->host = host;
    if (port == 0) {
        impl_->port = impl_->server->bind_to_any_port(host);
    } else {
        impl_->port = impl_->server->bind_to_port(host, port) ? port : -1;
    }
    if (impl_->port <= 0) {
        throw std::runtime_error("The development service could not listen on " + host + ".");
    }
    const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    impl_->public_base = impl_->options.public_base.empty()
                             ? "http://" + shown_host + ":" + std::to_string(impl_->port)
                             : impl_->options.public_base;
    impl_->server->raise_backlog();
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    impl_->running = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl_->server->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return impl_->port;
}

void DevService::stop() {
    std::lock_guard run_lock(impl_->run_mutex);
    if (impl_->server) {
        impl_->server->stop();
    }
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    impl_->running = false;
}

int DevService::port() const {
    return impl_->port;
}

std::string DevService::api_base() const {
    return impl_->public_base + API;
}

}  // namespace quellor::devservice
