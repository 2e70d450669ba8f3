#pragma once

#include <stdexcept>

namespace quellor::store {

// A store operation was refused; the message is shown to the user unchanged.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The database could not be opened, read or written (locked, unwritable, full disk).
class DatabaseError : public StoreError {
  public:
    using StoreError::StoreError;
};

}  // namespace quellor::store
