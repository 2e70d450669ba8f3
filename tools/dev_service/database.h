#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/json_format.h"

namespace quellor::devservice {

using config::Json;

// Raw bytes bound as a BLOB (SQLite) or BYTEA (PostgreSQL).
struct Blob {
    std::string bytes;
};

// A bound parameter. Statements use `?` placeholders on both engines; values are always bound,
// never spliced into the text.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string, Blob>;
using Params = std::vector<Param>;

// A failure of the database itself (connection, statement); callers answer 503.
class DatabaseError : public std::runtime_error {
  public:
    enum class Kind {
        statement,   // the statement failed (cancelled, timed out, …); the connection is fine
        duplicate,   // a unique key already holds the value
        lost,        // the connection broke or could not be made; nothing was committed
        lost_maybe,  // the connection broke while a change may have been committing
    };
    explicit DatabaseError(const std::string& what, Kind kind = Kind::statement)
        : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// One connection, used by one thread at a time. Rows come back as JSON objects keyed by column
// name: text as string, integers as numbers, NULL as null and bytes as a binary value.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual std::vector<Json> query(std::string_view sql, const Params& params = {}) = 0;
    // The first column of the first row as its raw bytes, copied once; none without a row.
    virtual std::optional<std::string> bytes(std::string_view sql, const Params& params = {}) = 0;
    // Starts a transaction. On SQLite a writing one excludes every other writer until it ends;
    // on PostgreSQL writers run side by side and take row locks or `lock` where they must.
    virtual void begin(bool write) = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // Inside a transaction: waits until no other transaction (of any process) holds `key`, and
    // holds it until this one ends. For rules no row lock or constraint can keep, such as a
    // count of rows that do not exist yet.
    virtual void lock(const std::string& key) = 0;
    // The clause that locks the rows a SELECT reads until the transaction ends ("" where the
    // writing transaction already excludes other writers).
    virtual const char* for_update() const = 0;
    // Whether the connection can serve the next lease: connected and outside any transaction
    // (one left open is rolled back first).
    virtual bool reusable() noexcept = 0;

    void run(std::string_view sql, const Params& params = {}) { query(sql, params); }
    std::optional<Json> one(std::string_view sql, const Params& params = {}) {
        auto rows = query(sql, params);
        if (rows.empty()) {
            return std::nullopt;
        }
        return std::move(rows.front());
    }
    std::int64_t count(std::string_view sql, const Params& params = {}) {
        const auto row = one(sql, params);
        return row ? row->begin()->get<std::int64_t>() : 0;
    }
};

// The service's database: SQLite in the data folder (one writing connection and a few reading
// ones beside it) or a PostgreSQL server shared by several service processes (a connection pool).
class Database {
  public:
    // A connection held for one request; given back when the lease ends.
    class Lease {
      public:
        Lease(Database& owner, std::unique_ptr<Connection> connection)
            : owner_(&owner), connection_(std::move(connection)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() { release(); }
        // Gives the connection back before the lease ends (before a reply is built from rows).
        void release() {
            if (connection_) {
                owner_->give_back(std::move(connection_));
            }
        }
        Connection* operator->() { return connection_.get(); }
        Connection& operator*() { return *connection_; }

      private:
        Database* owner_;
        std::unique_ptr<Connection> connection_;
    };

    // `url` empty: SQLite file service.db in `data_dir`; "postgresql://…" or "postgres://…":
    // that server. Creates the schema when missing. Throws DatabaseError.
    static std::unique_ptr<Database> open(const std::string& url,
                                          const std::filesystem::path& data_dir);
    static bool is_postgres_url(const std::string& url);

    virtual ~Database() = default;
    // A connection that may write.
    virtual Lease lease() = 0;
    // A connection for reads only (on SQLite one of the readers beside the writer).
    virtual Lease read_lease() = 0;
    virtual bool postgres() const = 0;

  protected:
    virtual void give_back(std::unique_ptr<Connection> connection) = 0;
};

// Runs one statement on a PostgreSQL server outside any transaction (CREATE or DROP DATABASE,
// for tests and set-up). Throws DatabaseError.
void run_postgres_statement(const std::string& url, const std::string& sql);

// The PostgreSQL address `url` with its database name replaced by `name`.
std::string postgres_url_with_database(const std::string& url, const std::string& name);

// Begins a transaction and rolls it back unless commit() was reached.
class Transaction {
  public:
    Transaction(Connection& connection, bool write) : connection_(connection) {
        try {
            connection_.begin(write);
        } catch (...) {
            connection_.rollback();
            throw;
        }
    }
    ~Transaction() {
        if (open_) {
            connection_.rollback();
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        connection_.commit();
        open_ = false;
    }

  private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace quellor::devservice
