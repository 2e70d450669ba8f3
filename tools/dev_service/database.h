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

// A failure of the database itself (connection, statement); callers answer 500 or 503.
class DatabaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One connection, used by one thread at a time. Rows come back as JSON objects keyed by column
// name: text as string, integers as numbers, NULL as null and bytes as a binary value.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual std::vector<Json> query(std::string_view sql, const Params& params = {}) = 0;
    // Starts a transaction. A writing one also excludes every other writer (of any process
    // sharing the database) until it ends, so check-then-write steps stay atomic.
    virtual void begin(bool write) = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;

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

// The service's database: SQLite in the data folder (one connection, one request at a time) or
// a PostgreSQL server shared by several service processes (a small connection pool).
class Database {
  public:
    // A connection held for one request; given back when the lease ends.
    class Lease {
      public:
        Lease(Database& owner, std::unique_ptr<Connection> connection)
            : owner_(&owner), connection_(std::move(connection)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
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
    virtual Lease lease() = 0;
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
        connection_.begin(write);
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
