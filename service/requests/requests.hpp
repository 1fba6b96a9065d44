// The local interface's requests: each is checked against its operation (who may ask
// it, its fields; names and reasons: quarneld/request_rules.hpp) and answered from the
// supervisor, or from the service's reload.
// A caller without privilege for an operation that needs it is refused, and so is a
// user over its rate of requests; the supervisor counts the refusals for the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "local_interface.hpp"
#include "status.hpp"
#include "supervisor.hpp"

namespace quarneld {

// The answer to a status request: the status, the protocol's version and the fleet's
// part (null while the fleet is off).
nlohmann::json status_answer(const Status& status, nlohmann::json fleet);

class Requests final : public RequestHandler {
 public:
  // `reload`: the service's reload, from the interface's thread: empty when the
  // configuration was reloaded, else why not.
  Requests(Supervisor& supervisor, std::function<std::string()> reload);

  // The fleet's part of the status, while the fleet is on (none: null).
  void set_fleet_status(std::function<nlohmann::json()> fleet);

  nlohmann::json handle(const nlohmann::json& request, const Peer& peer) override;

  // Each user's requests, a token bucket: kRequestBurst at once, then
  // kRequestsPerSecond. A watched program checks in at most every 100 ms and a
  // reader of the events asks page after page; a flood beyond that is answered at
  // once with an error that says so, and holds up no one else.
  static constexpr double kRequestsPerSecond = 50;
  static constexpr double kRequestBurst = 100;

  // What the operations' handlers use.
  struct Service {
    Supervisor& supervisor;
    std::function<std::string()> reload;
    std::mutex mutex;  // for fleet
    std::function<nlohmann::json()> fleet;
  };

 private:
  // False when the user (peer.name: one per uid or account) is over its rate.
  bool within_rate(const Peer& peer);

  Service service_;
  using Steady = std::chrono::steady_clock;
  struct Bucket {
    double tokens = kRequestBurst;
    Steady::time_point filled;
  };
  std::mutex buckets_mutex_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace quarneld
