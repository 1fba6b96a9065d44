/*
 * Refusals gather in one entry per peer, opened by note; write_due turns an entry whose window has
 * ended into one warning line and removes it, so the peer's next refusal opens a new window.
 */
#include "refusal_tally.hpp"

#include <algorithm>

#include "quarneld/request_rules.hpp"

namespace quarneld {

void RefusalTally::note(std::string_view op, const std::string& peer, Ms now) {
  auto [it, fresh] = peers_.try_emplace(peer);
  Counted& c = it->second;
  // The window runs from the first refusal and later ones do not extend it, so a peer that keeps
  // on asking is still reported.
  if (fresh) c.since = now;
  ++c.count;
  if (std::find(c.ops.begin(), c.ops.end(), op) == c.ops.end()) c.ops.emplace_back(op);
}

void RefusalTally::write_due(Ms now, SystemLog& log) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Counted& c = it->second;
    if (now - c.since < kWindow) {
      ++it;
      continue;
    }
    std::string ops;
    for (const std::string& op : c.ops) ops += (ops.empty() ? "" : ", ") + op;
    log.write(Severity::kWarning, "refused " + std::to_string(c.count) + (c.count == 1 ? " request" : " requests") +
                                      " from " + rules::escaped(it->first) + " in the last minute: " + ops);
    it = peers_.erase(it);
  }
}

std::optional<Ms> RefusalTally::next_due() const {
  std::optional<Ms> next;
  for (const auto& [peer, c] : peers_) {
    if (!next || c.since + kWindow < *next) next = c.since + kWindow;
  }
  return next;
}

}  // namespace quarneld
