// The requests turned away (for want of privilege, or over a user's rate), counted
// per peer and said in the log once a minute per peer with the count and the
// operations. They are no events: a flood of them would push the history out of the
// store and go over the fleet's link one by one.
//
// Not thread safe: the supervisor holds its mutex around every call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "system_log.hpp"

namespace quarneld {

class RefusalTally {
 public:
  // How long one peer's refusals are gathered before they are said.
  static constexpr Ms kWindow{60'000};

  void note(std::string_view op, const std::string& peer, Ms now);
  // Says the peers' refusals whose window has ended.
  void write_due(Ms now, SystemLog& log);
  // When the next window ends; none when nothing is counted.
  std::optional<Ms> next_due() const;

 private:
  struct Counted {
    Ms since{0};
    std::size_t count = 0;
    std::vector<std::string> ops;  // each once, in the order first refused
  };
  std::map<std::string, Counted> peers_;
};

}  // namespace quarneld
