#pragma once

#include "config/user_error.h"

namespace quellor::store {

// A store operation was refused; the message is shown to the user unchanged.
class StoreError : public config::UserError {
  public:
    using config::UserError::UserError;
};

// The database could not be opened, read or written (locked, unwritable, full disk).
class DatabaseError : public StoreError {
  public:
    using StoreError::StoreError;
};

}  // namespace quellor::store
