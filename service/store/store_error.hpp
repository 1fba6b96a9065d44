// The failure of the service's local store.
#pragma once

#include <stdexcept>

namespace quarneld {

// Any failure of the store, with a message that names the file and the cause.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file is there and SQLite reads it, but it is no store this program can use: not
// a database, damaged, another program's tables or a newer quarneld's schema. Opening
// it again will not help: at start such a file is moved aside (store_opening.hpp).
struct StoreContentError : StoreError {
  using StoreError::StoreError;
};

}  // namespace quarneld
