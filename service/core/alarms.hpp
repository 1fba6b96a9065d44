// What keeps the service from doing its whole job while it goes on with the rest: a
// store it could not open, a fleet it had to switch off, watchdog clears that fail.
// Each alarm has a short name (one alarm per name), the words that say what is wrong
// and what to do, and since when. Raising one says so in the log once; raising it
// again with other words replaces them; clearing it says it is over.
//
// Thread safe: raised and cleared from the service loop, the fleet's thread and the
// store's callers, read for the status.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "system_log.hpp"

namespace quarneld {

struct Alarm {
  std::string name;
  std::string message;
  std::int64_t since_ms = 0;  // wall time
};

class Alarms {
 public:
  explicit Alarms(SystemLog& log) : log_(log) {}

  // True when the alarm is new (or its words changed).
  bool raise(std::string_view name, std::string message, std::int64_t now_ms);
  // True when it was raised.
  bool clear(std::string_view name);
  std::vector<Alarm> list() const;

 private:
  SystemLog& log_;
  mutable std::mutex mutex_;
  std::vector<Alarm> alarms_;  // in the order raised
};

}  // namespace quarneld
