// The local interface's requests: each is checked against its operation (who may ask
// it, its fields) and answered from the supervisor, or from the service's reload.
// A caller without privilege for an operation that needs it is refused, and the
// refusal recorded (request-refused).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "local_interface.hpp"
#include "supervisor.hpp"

namespace quarneld {

class Requests final : public RequestHandler {
 public:
  // `reload`: the service's reload, from the interface's thread: empty when the
  // configuration was reloaded, else why not.
  Requests(Supervisor& supervisor, std::function<std::string()> reload);

  // The fleet's part of the status, while the fleet is on (none: null).
  void set_fleet_status(std::function<nlohmann::json()> fleet);

  nlohmann::json handle(const nlohmann::json& request, const Peer& peer) override;

  // What the operations' handlers use.
  struct Service {
    Supervisor& supervisor;
    std::function<std::string()> reload;
    std::mutex mutex;  // for fleet
    std::function<nlohmann::json()> fleet;
  };

 private:
  Service service_;
};

}  // namespace quarneld
