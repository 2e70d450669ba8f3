#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/json_format.h"
#include "store/file_identity.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quellor::store {

// One connection to a SQLite file, opened per operation and closed with the object.
// Not shared between threads; each thread opens its own. Failures throw DatabaseError with a
// message for the user and write SQLite's own text to the standard error log.
class SqliteConnection {
  public:
    // With `expected`, the file must still be that one: another file in its place throws
    // DatabaseReplacedError before anything is read or written (or created).
    explicit SqliteConnection(const std::filesystem::path& path,
                              const std::optional<FileIdentity>& expected = std::nullopt);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    void exec(const char* sql);
    // Runs a statement whose failure is harmless (a tuning pragma); false when it failed.
    bool try_exec(const char* sql) noexcept;
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }
    // Throws DatabaseError for the last failure; `what` (the statement) goes to the log only.
    [[noreturn]] void fail(std::string_view what) const;

  private:
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

// Whether SQLite would open the existing file at `path` for reading only (a file it may not
// change); false for a missing file. Reads nothing.
bool opens_read_only(const std::filesystem::path& path);

// A prepared statement; text and null parameters are bound by position from 1.
class SqliteStatement {
  public:
    SqliteStatement(SqliteConnection& db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    SqliteStatement& bind(int index, const std::optional<std::string>& text);
    SqliteStatement& bind(int index, std::int64_t value);
    // Advances to the next row; false when done.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    // Makes the statement ready to run again with new parameters.
    void reset();
    std::int64_t column_int(int index) const;
    std::optional<std::string> column_text(int index) const;
    // The current row as an object keyed by column name: TEXT as text, INTEGER as integer,
    // NULL as null.
    config::Json row() const;

  private:
    SqliteConnection& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Begins a transaction and rolls it back unless commit() was reached, so a failed statement
// leaves nothing half-done.
class SqliteTransaction {
  public:
    enum class Mode { read, write };
    SqliteTransaction(SqliteConnection& db, Mode mode);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void commit();

  private:
    SqliteConnection& db_;
    bool open_ = true;
};

}  // namespace quellor::store
