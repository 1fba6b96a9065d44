// Who holds the local interface's connections, and whether one more may come: at
// most max_connections in all; of those, kept_for_privileged only privileged peers
// may take; and an unprivileged user holds at most per_user. A privileged peer is
// turned away only when every place is taken. Safe from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "local_interface.hpp"

namespace quarneld {

class Places {
 public:
  explicit Places(const ServerOptions& options)
      : max_(options.max_connections), kept_(options.kept_for_privileged), per_user_(options.per_user) {}

  // Takes a place for a connection of `user` (one key per uid or account): empty
  // when taken, else the answer line that turns it away.
  std::string take(const std::string& user, bool privileged);
  // Gives back the place taken with the same arguments.
  void give_back(const std::string& user, bool privileged);
  // Places held in all.
  std::size_t held();

  // The log's line for a connection of `peer` turned away with `answer`: the first at
  // once, then at most one every kSayEvery, counting those turned away meanwhile, so
  // a peer that connects again and again cannot flood the log. Empty: say nothing.
  static constexpr std::chrono::seconds kSayEvery{60};
  std::string turned_away(const std::string& peer, const std::string& answer);

 private:
  const std::size_t max_;
  const std::size_t kept_;
  const std::size_t per_user_;
  std::mutex mutex_;
  std::size_t privileged_ = 0;
  std::size_t unprivileged_ = 0;
  std::map<std::string, std::size_t> by_user_;  // unprivileged users' places
  std::optional<std::chrono::steady_clock::time_point> said_;
  std::size_t unsaid_ = 0;  // turned away since the last line
};

}  // namespace quarneld
