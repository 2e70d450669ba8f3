#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "config/user_error.h"

namespace quellor::store {

// A store operation was refused; the message is shown to the user unchanged.
class StoreError : public config::UserError {
  public:
    using config::UserError::UserError;
};

// The database could not be opened, read or written (locked, unwritable, full disk). The
// message says so in the product's words; the library's own text goes to the log.
class DatabaseError : public StoreError {
  public:
    using StoreError::StoreError;
};

// The database file was replaced by another while the program ran (a backup restored, a sync
// tool's copy): nothing more is read from or written to it until the program starts again.
class DatabaseReplacedError : public StoreError {
  public:
    using StoreError::StoreError;
};

// A file or folder the store must change cannot be written (read-only, or kept so by the
// system); `path()` names it. Found when the store opens, before any change is tried.
class UnwritableError : public StoreError {
  public:
    UnwritableError(const std::string& message, std::filesystem::path path)
        : StoreError(message), path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace quellor::store
