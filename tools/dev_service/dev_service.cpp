#include "dev_service/dev_service.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "config/base64.h"
#include "config/clock.h"
#include "config/json_format.h"
#include "config/text.h"
#include "config/uuid.h"
#include "dev_service/sample_catalog.h"
#include "store/sqlite_db.h"

namespace quellor::devservice {

using config::Json;
using store::SqliteConnection;
using store::SqliteStatement;
using store::SqliteTransaction;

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

bool verify_password(const std::string& password, const std::string& stored) {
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
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") {
        return false;
    }
    int iterations = 0;
    try {
        iterations = std::stoi(parts[1]);
    } catch (const std::exception&) {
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
    httplib::Server server;
    std::thread thread;
    std::mutex db_mutex;
    std::unique_ptr<SqliteConnection> db;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string public_base;
    std::mutex run_mutex;
    bool running = false;

    explicit Impl(DevServiceOptions o) : options(std::move(o)) {}

    std::chrono::system_clock::time_point now() const {
        return options.clock ? options.clock() : std::chrono::system_clock::now();
    }
    std::int64_t now_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }
    std::string now_text() const { return config::iso_timestamp(now()); }

    std::string role_of(const std::string& email, const std::string& stored_role) const {
        if (!options.owner_email.empty() && email == normalize_email(options.owner_email)) {
            return "owner";
        }
        return stored_role == "founder" ? "founder" : "user";
    }

    Json account_json(const User& user) const {
        return {{"email", user.email}, {"authority", {{"role", user.role}}}};
    }

    // ---- storage --------------------------------------------------------------------------

    void open_database() {
        std::filesystem::create_directories(options.data_dir);
        db = std::make_unique<SqliteConnection>(options.data_dir / "service.db");
        db->exec("PRAGMA journal_mode = WAL");
        db->exec(R"(
CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'user', created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sign_in_failures(email TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS submissions(id TEXT PRIMARY KEY, user_id TEXT NOT NULL,
  client_submission_id TEXT NOT NULL, status TEXT NOT NULL, character_name TEXT NOT NULL,
  category TEXT NOT NULL, creator_handle TEXT NOT NULL, rights_confirmed INTEGER NOT NULL,
  client_version TEXT NOT NULL, submitted_at TEXT NOT NULL, review_notes TEXT NOT NULL DEFAULT '',
  published_character_id TEXT, character_json TEXT NOT NULL, portrait_type TEXT NOT NULL,
  portrait_b64 TEXT NOT NULL, UNIQUE(user_id, client_submission_id));
CREATE TABLE IF NOT EXISTS review_events(seq INTEGER PRIMARY KEY AUTOINCREMENT,
  submission_id TEXT NOT NULL, action TEXT NOT NULL, created_at TEXT NOT NULL,
  review_notes TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS catalog(slug TEXT PRIMARY KEY, seq INTEGER NOT NULL,
  entry_json TEXT NOT NULL, character_json TEXT NOT NULL, portrait_type TEXT NOT NULL,
  portrait_b64 TEXT NOT NULL, installs INTEGER NOT NULL DEFAULT 0,
  featured INTEGER NOT NULL DEFAULT 0, published_at TEXT NOT NULL);
)");
    }

    std::optional<Json> query_one(const char* sql, const std::vector<std::string>& params) {
        SqliteStatement statement(*db, sql);
        for (std::size_t i = 0; i < params.size(); ++i) {
            statement.bind(static_cast<int>(i + 1), params[i]);
        }
        if (statement.step()) {
            return statement.row();
        }
        return std::nullopt;
    }

    std::vector<Json> query_all(const char* sql, const std::vector<std::string>& params) {
        SqliteStatement statement(*db, sql);
        for (std::size_t i = 0; i < params.size(); ++i) {
            statement.bind(static_cast<int>(i + 1), params[i]);
        }
        std::vector<Json> rows;
        while (statement.step()) {
            rows.push_back(statement.row());
        }
        return rows;
    }

    User create_user(const std::string& email, const std::string& password_hash) {
        const std::string id = config::uuid4();
        SqliteStatement(*db,
                        "INSERT INTO users(id, email, password_hash, role, created_at) "
                        "VALUES(?, ?, ?, 'user', ?)")
            .bind(1, id)
            .bind(2, email)
            .bind(3, password_hash)
            .bind(4, now_text())
            .run();
        return {id, email, role_of(email, "user")};
    }

    std::string create_session(const std::string& user_id) {
        const std::string token = new_session_token();
        SqliteStatement(*db, "DELETE FROM sessions WHERE expires_at <= ?")
            .bind(1, static_cast<std::int64_t>(now_seconds()))
            .run();
        SqliteStatement(*db,
                        "INSERT INTO sessions(token_hash, user_id, expires_at) VALUES(?, ?, ?)")
            .bind(1, sha256_hex(token))
            .bind(2, user_id)
            .bind(3, static_cast<std::int64_t>(now_seconds() + options.session_lifetime.count()))
            .run();
        return token;
    }

    // The caller's account from the bearer token; 401 without a valid, unexpired session.
    User require_user(const httplib::Request& req) {
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "bearer ";
        if (header.size() <= prefix.size() || header.size() > 512 ||
            config::ascii_lower(header.substr(0, prefix.size())) != prefix) {
            throw ApiError{401, "AUTH_REQUIRED", "Sign in to continue."};
        }
        const std::string hash = sha256_hex(config::trim(header.substr(prefix.size())));
        const auto row = query_one(
            "SELECT s.expires_at AS expires_at, u.id AS id, u.email AS email, u.role AS role "
            "FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?",
            {hash});
        if (!row) {
            throw ApiError{401, "INVALID_SESSION",
                           "Your session is no longer valid. Sign in again."};
        }
        if ((*row)["expires_at"].get<std::int64_t>() <= now_seconds()) {
            SqliteStatement(*db, "DELETE FROM sessions WHERE token_hash = ?").bind(1, hash).run();
            throw ApiError{401, "SESSION_EXPIRED", "Your session has expired. Sign in again."};
        }
        const std::string email = (*row)["email"].get<std::string>();
        return {(*row)["id"].get<std::string>(), email,
                role_of(email, (*row)["role"].get<std::string>())};
    }

    User require_owner(const httplib::Request& req) {
        User user = require_user(req);
        if (user.role != "owner") {
            throw ApiError{403, "OWNER_REQUIRED", "Owner authority required."};
        }
        return user;
    }

    std::string portrait_url(const std::string& slug, const std::string& media_type) const {
        return public_base + API + "/media/portraits/" + slug + extension_for(media_type);
    }

    Json catalog_entry(const Json& row, bool full) const {
        Json entry = config::parse_json_or_discarded(row["entry_json"].get<std::string>());
        const Json character =
            config::parse_json_or_discarded(row["character_json"].get<std::string>());
        entry["stats"]["installs"] = row["installs"];
        entry["portrait_url"] =
            portrait_url(row["slug"].get<std::string>(), row["portrait_type"].get<std::string>());
        if (full) {
            entry["character"] = character;
        } else {
            Json light = {{"id", character.value("id", Json(""))}};
            const std::string client_id =
                text_field(character.value("publishing", Json::object()), "client_submission_id");
            if (!client_id.empty()) {
                light["publishing"] = {{"client_submission_id", client_id}};
            }
            entry["character"] = light;
        }
        return entry;
    }

    void publish(const std::string& slug, Json character, const std::string& creator_handle,
                 const std::string& access_tier, const Json& stats, bool featured, bool founding,
                 const std::string& portrait_type, const std::string& portrait_b64) {
        const std::string name = text_field(character, "name");
        const std::string published_at = now_text();
        const std::string summary = text_field(character, "summary");
        const std::string description = text_field(character, "description");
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
                      {"version", 1}};
        const auto count = query_one("SELECT COUNT(*) AS n FROM catalog", {});
        SqliteStatement(*db,
                        "INSERT INTO catalog(slug, seq, entry_json, character_json, portrait_type, "
                        "portrait_b64, installs, featured, published_at) "
                        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, slug)
            .bind(2, (*count)["n"].get<std::int64_t>())
            .bind(3, dump(entry))
            .bind(4, dump(character))
            .bind(5, portrait_type)
            .bind(6, portrait_b64)
            .bind(7, static_cast<std::int64_t>(stats.value("installs", 0)))
            .bind(8, static_cast<std::int64_t>(featured ? 1 : 0))
            .bind(9, published_at)
            .run();
    }

    void add_event(const std::string& submission_id, const std::string& action,
                   const std::string& notes) {
        SqliteStatement(*db,
                        "INSERT INTO review_events(submission_id, action, created_at, "
                        "review_notes) VALUES(?, ?, ?, ?)")
            .bind(1, submission_id)
            .bind(2, action)
            .bind(3, now_text())
            .bind(4, notes)
            .run();
    }

    void seed_owner() {
        if (options.owner_email.empty() || options.owner_password.empty()) {
            return;
        }
        const std::string email = normalize_email(options.owner_email);
        if (!valid_email(email)) {
            throw std::runtime_error("The owner e-mail address is not valid.");
        }
        if (utf8_length(options.owner_password) < MIN_PASSWORD_CHARS) {
            throw std::runtime_error("The owner password needs at least 10 characters.");
        }
        if (!query_one("SELECT id FROM users WHERE email = ?", {email})) {
            create_user(email, hash_password(options.owner_password, options.pbkdf2_iterations));
        }
    }

    void seed_samples() {
        if ((*query_one("SELECT COUNT(*) AS n FROM catalog", {}))["n"].get<std::int64_t>() == 0) {
            for (const auto& sample : sample_catalog()) {
                publish(slugify(text_field(sample.character, "name")), sample.character,
                        "Quellor Studio", "free", sample.stats, sample.featured, sample.founding,
                        "image/png", config::base64_encode(paint_sample_portrait(sample.palette)));
            }
        }
        if ((*query_one("SELECT COUNT(*) AS n FROM submissions", {}))["n"].get<std::int64_t>() ==
            0) {
            const std::string email = "sample.creator@example.invalid";
            auto user = query_one("SELECT id FROM users WHERE email = ?", {email});
            // An unusable password: nobody can sign in to the sample creator's account.
            const std::string user_id =
                user ? (*user)["id"].get<std::string>() : create_user(email, "!").id;
            const SampleCharacter sample = sample_pending_submission();
            const std::string id = config::uuid4();
            insert_submission(id, user_id,
                              text_field(sample.character["publishing"], "client_submission_id"),
                              sample.character, "hedgewriter", "1.0.0", "image/png",
                              config::base64_encode(paint_sample_portrait(sample.palette)));
            add_event(id, "submitted", "");
        }
    }

    void insert_submission(const std::string& id, const std::string& user_id,
                           const std::string& client_id, const Json& character,
                           const std::string& handle, const std::string& client_version,
                           const std::string& portrait_type, const std::string& portrait_b64) {
        const std::string category = text_field(character, "category");
        SqliteStatement(*db,
                        "INSERT INTO submissions(id, user_id, client_submission_id, status, "
                        "character_name, category, creator_handle, rights_confirmed, "
                        "client_version, submitted_at, character_json, portrait_type, "
                        "portrait_b64) VALUES(?, ?, ?, 'pending', ?, ?, ?, 1, ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, user_id)
            .bind(3, client_id)
            .bind(4, text_field(character, "name"))
            .bind(5, category.empty() ? std::string("Other") : category)
            .bind(6, handle)
            .bind(7, client_version)
            .bind(8, now_text())
            .bind(9, dump(character))
            .bind(10, portrait_type)
            .bind(11, portrait_b64)
            .run();
    }

    Json submission_summary(const Json& row) const {
        return {{"id", row["id"]},
                {"status", row["status"]},
                {"character_name", row["character_name"]},
                {"creator_handle", row["creator_handle"]},
                {"category", row["category"]},
                {"submitted_at", row["submitted_at"]},
                {"email", row.value("email", Json(""))}};
    }

    // ---- handlers -------------------------------------------------------------------------

    void handle_register(const httplib::Request& req, httplib::Response& res) {
        const Json body = parse_object(req);
        const std::string email = normalize_email(text_field(body, "email"));
        const std::string password = text_field(body, "password");
        if (!valid_email(email)) {
            throw bad_request("INVALID_EMAIL", "Enter a valid e-mail address.");
        }
        if (utf8_length(password) < MIN_PASSWORD_CHARS || password.size() > MAX_PASSWORD_BYTES) {
            throw bad_request("WEAK_PASSWORD", "Use a password with at least 10 characters.");
        }
        const std::string hash = hash_password(password, options.pbkdf2_iterations);
        std::lock_guard lock(db_mutex);
        if (query_one("SELECT id FROM users WHERE email = ?", {email})) {
            throw ApiError{409, "EMAIL_TAKEN", "An account with this e-mail already exists."};
        }
        const User user = create_user(email, hash);
        send_ok(res, {{"session_token", create_session(user.id)}, {"account", account_json(user)}});
    }

    void handle_login(const httplib::Request& req, httplib::Response& res) {
        const Json body = parse_object(req);
        const std::string email = normalize_email(text_field(body, "email"));
        const std::string password = text_field(body, "password");
        if (email.empty() || email.size() > 254 || password.size() > MAX_PASSWORD_BYTES) {
            throw ApiError{401, "INVALID_CREDENTIALS", "Incorrect e-mail or password."};
        }
        std::optional<Json> row;
        {
            std::lock_guard lock(db_mutex);
            const std::int64_t since = now_seconds() - options.sign_in_window.count();
            SqliteStatement(*db, "DELETE FROM sign_in_failures WHERE at <= ?").bind(1, since).run();
            const auto failures =
                query_one("SELECT COUNT(*) AS n FROM sign_in_failures WHERE email = ?", {email});
            if ((*failures)["n"].get<std::int64_t>() >= options.max_failed_sign_ins) {
                throw ApiError{429, "RATE_LIMITED",
                               "Too many sign-in attempts. Try again in a few minutes."};
            }
            row = query_one("SELECT id, email, role, password_hash FROM users WHERE email = ?",
                            {email});
        }
        // The key derivation runs outside the lock; an unknown account costs the same time.
        bool matches = false;
        if (row) {
            matches = verify_password(password, (*row)["password_hash"].get<std::string>());
        } else {
            hash_password(password, options.pbkdf2_iterations);
        }
        std::lock_guard lock(db_mutex);
        if (!matches) {
            SqliteStatement(*db, "INSERT INTO sign_in_failures(email, at) VALUES(?, ?)")
                .bind(1, email)
                .bind(2, static_cast<std::int64_t>(now_seconds()))
                .run();
            throw ApiError{401, "INVALID_CREDENTIALS", "Incorrect e-mail or password."};
        }
        SqliteStatement(*db, "DELETE FROM sign_in_failures WHERE email = ?").bind(1, email).run();
        const User user{(*row)["id"].get<std::string>(), email,
                        role_of(email, (*row)["role"].get<std::string>())};
        send_ok(res, {{"session_token", create_session(user.id)}, {"account", account_json(user)}});
    }

    void handle_me(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(db_mutex);
        send_ok(res, {{"account", account_json(require_user(req))}});
    }

    void handle_logout(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(db_mutex);
        const std::string header = req.get_header_value("Authorization");
        if (header.size() > 7 && config::ascii_lower(header.substr(0, 7)) == "bearer ") {
            SqliteStatement(*db, "DELETE FROM sessions WHERE token_hash = ?")
                .bind(1, sha256_hex(config::trim(header.substr(7))))
                .run();
        }
        send_ok(res);
    }

    void handle_submit(const httplib::Request& req, httplib::Response& res) {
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
        if (!body.value("rights_confirmed", Json(false)).is_boolean() ||
            !body["rights_confirmed"].get<bool>()) {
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
        if (dump(stored).size() > MAX_CHARACTER_JSON_BYTES) {
            throw ApiError{413, "CHARACTER_TOO_LARGE", "The character definition is too large."};
        }
        const auto bytes = config::base64_decode(text_field(portrait, "data_base64"));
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
        std::string client_version = text_field(body, "client_version").substr(0, 40);

        std::lock_guard lock(db_mutex);
        const User user = require_user(req);
        SqliteTransaction transaction(*db, SqliteTransaction::Mode::write);
        const auto existing = query_one(
            "SELECT id, status FROM submissions WHERE user_id = ? AND client_submission_id = ?",
            {user.id, client_id});
        std::string id;
        if (existing) {
            // A retry of the same submission: still pending, it takes the new content.
            id = (*existing)["id"].get<std::string>();
            if ((*existing)["status"] != "pending") {
                throw ApiError{409, "ALREADY_REVIEWED",
                               "This submission has already been reviewed."};
            }
            SqliteStatement(*db,
                            "UPDATE submissions SET character_name = ?, category = ?, "
                            "creator_handle = ?, client_version = ?, character_json = ?, "
                            "portrait_type = ?, portrait_b64 = ? WHERE id = ?")
                .bind(1, text_field(stored, "name"))
                .bind(2, text_field(stored, "category").empty() ? std::string("Other")
                                                                : text_field(stored, "category"))
                .bind(3, handle)
                .bind(4, client_version)
                .bind(5, dump(stored))
                .bind(6, media_type)
                .bind(7, config::base64_encode(*bytes))
                .bind(8, id)
                .run();
            add_event(id, "resubmitted", "");
        } else {
            id = config::uuid4();
            insert_submission(id, user.id, client_id, stored, handle, client_version, media_type,
                              config::base64_encode(*bytes));
            add_event(id, "submitted", "");
        }
        const auto row = query_one("SELECT * FROM submissions WHERE id = ?", {id});
        transaction.commit();
        send_ok(res, {{"submission", submission_summary(*row)}});
    }

    void handle_my_submissions(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(db_mutex);
        const User user = require_user(req);
        Json rows = Json::array();
        for (const auto& row :
             query_all("SELECT * FROM submissions WHERE user_id = ? ORDER BY submitted_at DESC",
                       {user.id})) {
            rows.push_back(submission_summary(row));
        }
        send_ok(res, {{"submissions", rows}});
    }

    void handle_review_queue(const httplib::Request& req, httplib::Response& res) {
        const std::string status =
            req.has_param("status") ? req.get_param_value("status") : std::string("pending");
        if (status != "pending" && status != "published" && status != "rejected" &&
            status != "all") {
            throw bad_request("INVALID_STATUS", "Unknown review queue filter.");
        }
        std::lock_guard lock(db_mutex);
        require_owner(req);
        const char* sql_all =
            "SELECT s.*, u.email AS email FROM submissions s JOIN users u ON u.id = s.user_id "
            "ORDER BY s.submitted_at, s.rowid";
        const char* sql_one =
            "SELECT s.*, u.email AS email FROM submissions s JOIN users u ON u.id = s.user_id "
            "WHERE s.status = ? ORDER BY s.submitted_at, s.rowid";
        const auto rows = status == "all" ? query_all(sql_all, {}) : query_all(sql_one, {status});
        Json list = Json::array();
        for (const auto& row : rows) {
            list.push_back(submission_summary(row));
        }
        Json counts = {{"pending", 0}, {"published", 0}, {"rejected", 0}};
        for (const auto& row :
             query_all("SELECT status, COUNT(*) AS n FROM submissions GROUP BY status", {})) {
            counts[row["status"].get<std::string>()] = row["n"];
        }
        send_ok(res, {{"submissions", list}, {"counts", counts}});
    }

    Json submission_row(const std::string& id) {
        const auto row = query_one(
            "SELECT s.*, u.email AS email FROM submissions s JOIN users u ON u.id = s.user_id "
            "WHERE s.id = ?",
            {id});
        if (!row) {
            throw ApiError{404, "NOT_FOUND", "This submission does not exist."};
        }
        return *row;
    }

    void handle_review_detail(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        std::lock_guard lock(db_mutex);
        require_owner(req);
        const Json row = submission_row(id);
        Json events = Json::array();
        for (const auto& event :
             query_all("SELECT action, created_at, review_notes FROM review_events "
                       "WHERE submission_id = ? ORDER BY seq",
                       {id})) {
            events.push_back(event);
        }
        Json submission = submission_summary(row);
        submission["client_version"] = row["client_version"];
        submission["rights_confirmed"] = row["rights_confirmed"].get<std::int64_t>() != 0;
        submission["character"] =
            config::parse_json_or_discarded(row["character_json"].get<std::string>());
        submission["review_events"] = events;
        submission["review_notes"] = row["review_notes"];
        submission["published_character_id"] = row["published_character_id"];
        send_ok(res, {{"submission", submission}});
    }

    void handle_review_portrait(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        std::lock_guard lock(db_mutex);
        require_owner(req);
        const Json row = submission_row(id);
        const auto bytes = config::base64_decode(row["portrait_b64"].get<std::string>());
        res.status = 200;
        res.set_content(bytes.value_or(std::string()), row["portrait_type"].get<std::string>());
    }

    void handle_review_decision(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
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
        std::lock_guard lock(db_mutex);
        require_owner(req);
        SqliteTransaction transaction(*db, SqliteTransaction::Mode::write);
        const Json row = submission_row(id);
        if (row["status"] != "pending") {
            throw ApiError{409, "ALREADY_REVIEWED", "This submission has already been reviewed."};
        }
        Json reply = Json::object();
        if (decision == "approve") {
            Json character =
                config::parse_json_or_discarded(row["character_json"].get<std::string>());
            std::string slug = slugify(row["character_name"].get<std::string>());
            if (query_one("SELECT slug FROM catalog WHERE slug = ?", {slug})) {
                slug += "-" + id.substr(0, 8);
            }
            Json& publishing = character["publishing"];
            publishing["status"] = "published";
            publishing["reviewed_at"] = now_text();
            const Json zero = {{"installs", 0},           {"favorites", 0},
                               {"rating_average", 0.0},   {"rating_count", 0},
                               {"repeat_chat_rate", 0.0}, {"reports", 0}};
            publish(slug, character, row["creator_handle"].get<std::string>(), tier, zero, false,
                    false, row["portrait_type"].get<std::string>(),
                    row["portrait_b64"].get<std::string>());
            SqliteStatement(*db,
                            "UPDATE submissions SET status = 'published', review_notes = ?, "
                            "published_character_id = ? WHERE id = ?")
                .bind(1, notes)
                .bind(2, slug)
                .bind(3, id)
                .run();
            add_event(id, "approved", notes);
            reply["published_character"] = {{"slug", slug}};
        } else {
            SqliteStatement(*db,
                            "UPDATE submissions SET status = 'rejected', review_notes = ? "
                            "WHERE id = ?")
                .bind(1, notes)
                .bind(2, id)
                .run();
            add_event(id, "rejected", notes);
        }
        reply["submission"] = submission_summary(submission_row(id));
        transaction.commit();
        send_ok(res, reply);
    }

    void handle_catalog(const httplib::Request& req, httplib::Response& res) {
        int limit = 100;
        if (req.has_param("limit")) {
            try {
                std::size_t used = 0;
                const std::string text = req.get_param_value("limit");
                limit = std::stoi(text, &used);
                if (used != text.size()) {
                    limit = 0;
                }
            } catch (const std::exception&) {
                limit = 0;
            }
            if (limit < 1 || limit > 100) {
                throw bad_request("INVALID_LIMIT", "The limit must be between 1 and 100.");
            }
        }
        std::lock_guard lock(db_mutex);
        Json characters = Json::array();
        for (const auto& row : query_all(
                 "SELECT * FROM catalog ORDER BY featured DESC, published_at DESC, seq", {})) {
            if (static_cast<int>(characters.size()) >= limit) {
                break;
            }
            characters.push_back(catalog_entry(row, false));
        }
        send_ok(res, {{"characters", characters}});
    }

    Json catalog_row(const std::string& slug) {
        const auto row = query_one("SELECT * FROM catalog WHERE slug = ?", {slug});
        if (!row) {
            throw ApiError{404, "NOT_FOUND", "This character is not in the catalog."};
        }
        return *row;
    }

    void handle_catalog_entry(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(db_mutex);
        send_ok(res, {{"character", catalog_entry(catalog_row(req.matches[1]), true)}});
    }

    void handle_install(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(db_mutex);
        const std::string slug = req.matches[1];
        catalog_row(slug);
        SqliteStatement(*db, "UPDATE catalog SET installs = installs + 1 WHERE slug = ?")
            .bind(1, slug)
            .run();
        send_ok(res, {{"installs", catalog_row(slug)["installs"]}});
    }

    void handle_portrait_image(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(db_mutex);
        const Json row = catalog_row(req.matches[1]);
        const std::string type = row["portrait_type"].get<std::string>();
        if (extension_for(type) != "." + std::string(req.matches[2])) {
            throw ApiError{404, "NOT_FOUND", "No such portrait."};
        }
        res.status = 200;
        res.set_content(
            config::base64_decode(row["portrait_b64"].get<std::string>()).value_or(std::string()),
            type);
    }

    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    httplib::Server::Handler wrap(Handler handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            try {
                (this->*handler)(req, res);
            } catch (const ApiError& error) {
                send_error(res, error);
            } catch (const std::exception&) {
                send_error(res,
                           {500, "INTERNAL_ERROR", "The service could not complete this request."});
            }
        };
    }

    void install_routes() {
        const std::string api = API;
        server.set_payload_max_length(MAX_REQUEST_BYTES);
        server.Post(api + "/auth/register", wrap(&Impl::handle_register));
        server.Post(api + "/auth/login", wrap(&Impl::handle_login));
        server.Post(api + "/auth/logout", wrap(&Impl::handle_logout));
        server.Get(api + "/account/me", wrap(&Impl::handle_me));
        server.Post(api + "/submissions", wrap(&Impl::handle_submit));
        server.Get(api + "/submissions/mine", wrap(&Impl::handle_my_submissions));
        server.Get(api + "/review/submissions", wrap(&Impl::handle_review_queue));
        server.Get(api + "/review/submissions/(.+)/portrait", wrap(&Impl::handle_review_portrait));
        server.Post(api + "/review/submissions/(.+)/decision", wrap(&Impl::handle_review_decision));
        server.Get(api + "/review/submissions/(.+)", wrap(&Impl::handle_review_detail));
        server.Get(api + "/discover", wrap(&Impl::handle_catalog));
        server.Post(api + "/discover/([^/]+)/install", wrap(&Impl::handle_install));
        server.Get(api + "/discover/([^/]+)", wrap(&Impl::handle_catalog_entry));
        server.Get(api + "/media/portraits/([a-z0-9-]+)\\.(png|jpg|webp|gif)",
                   wrap(&Impl::handle_portrait_image));
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty()) {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                const bool too_large = res.status == 413;
                send_error(res, {res.status, too_large ? "PAYLOAD_TOO_LARGE" : "NOT_FOUND",
                                 too_large ? "The request is too large." : "Not found."});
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
    {
        std::lock_guard lock(impl_->db_mutex);
        impl_->open_database();
        impl_->seed_owner();
        if (impl_->options.seed) {
            impl_->seed_samples();
        }
    }
    impl_->install_routes();
    impl_->host = host;
    if (port == 0) {
        impl_->port = impl_->server.bind_to_any_port(host);
    } else {
        impl_->port = impl_->server.bind_to_port(host, port) ? port : -1;
    }
    if (impl_->port <= 0) {
        throw std::runtime_error("The development service could not listen on " + host + ".");
    }
    const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    impl_->public_base = impl_->options.public_base.empty()
                             ? "http://" + shown_host + ":" + std::to_string(impl_->port)
                             : impl_->options.public_base;
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    impl_->running = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return impl_->port;
}

void DevService::stop() {
    std::lock_guard run_lock(impl_->run_mutex);
    impl_->server.stop();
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
