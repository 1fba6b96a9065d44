/*
 * Keeps one entry per name under a mutex and logs only real changes, once the lock is released, so
 * a slow log holds up no other caller.
 */
#include "alarms.hpp"

#include <algorithm>
#include <utility>

namespace quarneld {

bool Alarms::raise(std::string_view name, std::string message, std::int64_t now_ms) {
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(alarms_.begin(), alarms_.end(), [&](const Alarm& a) { return a.name == name; });
    if (it != alarms_.end()) {
      if (it->message == message) return false;
      // The alarm keeps its place and its first since_ms; now_ms counts only for a new one. The
      // message is copied because the log line below still needs it.
      it->message = message;
    } else {
      alarms_.push_back({std::string(name), message, now_ms});
    }
  }
  log_.write(Severity::kError, "alarm (" + std::string(name) + "): " + message);
  return true;
}

bool Alarms::clear(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(alarms_.begin(), alarms_.end(), [&](const Alarm& a) { return a.name == name; });
    if (it == alarms_.end()) return false;
    alarms_.erase(it);
  }
  log_.write(Severity::kNotice, "alarm (" + std::string(name) + ") over");
  return true;
}

std::vector<Alarm> Alarms::list() const {
  std::lock_guard lock(mutex_);
  return alarms_;
}

}  // namespace quarneld
