// What the machine-wide lock does alike on every system: its scope names, and opening
// it once per process, on first use, whichever thread comes first.
#include "machine_lock.hpp"

namespace quarnel {

bool valid_lock_scope(std::string_view scope) {
  if (scope.empty() || scope.size() > 64) return false;
  for (const char c : scope) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void* MachineLock::opened() {
  void* s = state_.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  open_lock_.lock();
  s = state_.load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = open_here();
    state_.store(s, std::memory_order_release);
  }
  open_lock_.unlock();
  return s;
}

}  // namespace quarnel
