// The failure of the service's local store.
#pragma once

#include <stdexcept>

namespace quarneld {

// Any failure of the store, with a message that names the file and the cause.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quarneld
