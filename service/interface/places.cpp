/*
 * Counts open connections under one mutex, privileged and unprivileged apart, the latter also per
 * user. A caller pairs each take that returned an empty text with one give_back; a refusal raises
 * no count and must not be given back. Its answer can go to turned_away, which thins out the log
 * lines.
 */
#include "places.hpp"

#include <nlohmann/json.hpp>

namespace quarneld {

std::string Places::take(const std::string& user, bool privileged) {
  const std::lock_guard lock(mutex_);
  if (privileged_ + unprivileged_ >= max_) return protocol::too_many_connections_line(max_);
  if (privileged) {
    ++privileged_;
    return {};
  }
  // With max_ 10 and kept_ 2, the ninth unprivileged connection is refused (8 + 2 >= 10) even
  // while no privileged peer is connected.
  if (unprivileged_ + kept_ >= max_) return protocol::places_kept_line(max_, kept_);
  std::size_t& mine = by_user_[user];
  if (mine >= per_user_) return protocol::too_many_from_user_line(per_user_);
  ++mine;
  ++unprivileged_;
  return {};
}

void Places::give_back(const std::string& user, bool privileged) {
  const std::lock_guard lock(mutex_);
  if (privileged) {
    --privileged_;
    return;
  }
  --unprivileged_;
  const auto it = by_user_.find(user);
  // Dropping a user at zero keeps the map to users with open connections.
  if (it != by_user_.end() && --it->second == 0) by_user_.erase(it);
}

std::size_t Places::held() {
  const std::lock_guard lock(mutex_);
  return privileged_ + unprivileged_;
}

std::string Places::turned_away(const std::string& peer, const std::string& answer) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  if (said_ && now - *said_ < kSayEvery) {
    ++unsaid_;
    return {};
  }
  said_ = now;
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  std::string line = "turned a connection from " + peer + " away, too many connections: " +
                     (parsed.is_object() ? parsed.value("error", answer) : answer);
  if (unsaid_ > 0) line += " (and " + std::to_string(unsaid_) + " more since the last such line)";
  unsaid_ = 0;
  return line;
}

}  // namespace quarneld
