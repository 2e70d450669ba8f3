#include "store/sqlite_db.h"

#include <cstdio>

#include <sqlite3.h>

#include "config/path_text.h"
#include "store/store_error.h"

namespace quellor::store {

namespace {
// How long a connection waits for another writer's lock before giving up.
constexpr int kBusyTimeoutMs = 10000;

// What went wrong, in the product's words, for a SQLite result code.
std::string failure_text(int code, const std::filesystem::path& path) {
    const std::string file = config::path_text(path.filename());
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "Quellor's conversation database (" + file +
                   ") is in use by another program. Close other copies of Quellor and try again.";
        case SQLITE_FULL:
            return "The disk is full, so Quellor could not save to its conversation database (" +
                   file + "). Free some disk space and try again.";
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return "Quellor cannot write to its conversation database (" + file +
                   "): the file or its folder is read-only.";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "Quellor's conversation database (" + file + ") is damaged.";
        default:
            return "Quellor could not read or write its conversation database (" + file + ").";
    }
}

// SQLite's own text stays out of what the user sees but is kept in the log.
void log_failure(const std::filesystem::path& path, std::string_view what, const char* detail) {
    std::fprintf(stderr, "Quellor: database %s: %.*s failed: %s\n", config::path_text(path).c_str(),
                 static_cast<int>(what.size()), what.data(), detail);
}

std::string replaced_text(const std::filesystem::path& path) {
    return "Quellor's conversation database was moved or replaced while Quellor was "
           "running:\n\n" +
           config::path_text(path) +
           "\n\nQuellor no longer reads or writes that file, so whatever is there now stays as "
           "it is. Restart Quellor to use it.";
}

void expect_same_file(const std::filesystem::path& path,
                      const std::optional<FileIdentity>& expected) {
    if (expected && file_identity(path) != expected) {
        throw DatabaseReplacedError(replaced_text(path));
    }
}
}  // namespace

SqliteConnection::SqliteConnection(const std::filesystem::path& path,
                                   const std::optional<FileIdentity>& expected)
    : path_(path) {
    // Checked before opening, so a file moved away is not created afresh, and again after, as
    // the file opened is the one that counts.
    expect_same_file(path, expected);
    const int rc =
        sqlite3_open_v2(config::path_text(path).c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        log_failure(path, "opening", db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError(failure_text(rc, path));
    }
    try {
        expect_same_file(path, expected);
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // No memory map: an I/O error on a mapped file (a network folder gone away) cannot be
    // reported as an error and ends the process instead.
    // Every commit reaches the disk before it returns, whatever the journal mode. A file that is
    // not a database fails here; the destructor will not run, so the handle is closed first.
    try {
        exec("PRAGMA synchronous = FULL");
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

bool opens_read_only(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(config::path_text(path).c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const bool read_only = rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1;
    sqlite3_close_v2(db);
    return read_only;
}

SqliteConnection::~SqliteConnection() {
    sqlite3_close_v2(db_);
}

void SqliteConnection::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(sql);
    }
}

std::int64_t SqliteConnection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

bool SqliteConnection::try_exec(const char* sql) noexcept {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void SqliteConnection::fail(std::string_view what) const {
    log_failure(path_, what, sqlite3_errmsg(db_));
    throw DatabaseError(failure_text(sqlite3_extended_errcode(db_), path_));
}

SqliteStatement::SqliteStatement(SqliteConnection& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        db.fail(sql);
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        db_.fail("bind");
    }
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const std::optional<std::string>& text) {
    if (!text) {
        if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
            db_.fail("bind");
        }
        return *this;
    }
    return bind(index, std::string_view(*text));
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
        db_.fail("bind");
    }
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    db_.fail(sqlite3_sql(stmt_));
}

void SqliteStatement::run() {
    while (step()) {
    }
}

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t SqliteStatement::column_int(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string> SqliteStatement::column_text(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

config::Json SqliteStatement::row() const {
    config::Json out = config::Json::object();
    const int count = sqlite3_column_count(stmt_);
    // Column names are unique, so the pairs are appended without a lookup.
    auto& object = out.get_ref<config::Json::object_t&>();
    object.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_NULL:
                object.emplace_back(name, nullptr);
                break;
            case SQLITE_INTEGER:
                object.emplace_back(name, sqlite3_column_int64(stmt_, i));
                break;
            case SQLITE_FLOAT:
                object.emplace_back(name, sqlite3_column_double(stmt_, i));
                break;
            default: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                object.emplace_back(
                    name,
                    std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
                break;
            }
        }
    }
    return out;
}

SqliteTransaction::SqliteTransaction(SqliteConnection& db, Mode mode) : db_(db) {
    // Writers take the lock up front, so two writers wait for each other instead of
    // deadlocking on a lock upgrade.
    db_.exec(mode == Mode::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

SqliteTransaction::~SqliteTransaction() {
    if (open_) {
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void SqliteTransaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

}  // namespace quellor::store
