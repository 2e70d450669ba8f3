#include "store/sqlite_db.h"

#include <sqlite3.h>

#include "config/path_text.h"
#include "store/store_error.h"

namespace quellor::store {

namespace {
// How long a connection waits for another writer's lock before giving up.
constexpr int kBusyTimeoutMs = 10000;
}  // namespace

SqliteConnection::SqliteConnection(const std::filesystem::path& path) {
    const int rc =
        sqlite3_open_v2(config::path_text(path).c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("Could not open the database " + config::path_text(path) + ": " +
                            message);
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
    throw DatabaseError("Database error (" + std::string(what) + "): " + sqlite3_errmsg(db_));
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
