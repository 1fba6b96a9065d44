// The fleet publisher of this build: with an MQTT client (QUARNELD_FLEET), the real
// one; without (the 32-bit Windows build), none, and the configuration's [fleet]
// enabled is ignored. make_publisher starts it and says so in the log.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "event_store.hpp"
#include "supervisor.hpp"
#include "system_log.hpp"

#if defined(QUARNELD_FLEET)
#include "fleet_publisher.hpp"

namespace quarneld {

using FleetPublisherOfBuild = FleetPublisher;

inline std::unique_ptr<FleetPublisher> make_publisher(const Config::Fleet& config, EventStore& store, Clock& clock,
                                                      SystemLog& log, Supervisor& supervisor) {
  auto publisher = std::make_unique<FleetPublisher>(
      config, store, clock, log,
      FleetSources{[&supervisor] { return supervisor.status(); },
                   [&supervisor] { return supervisor.take_axes_readings(); }});
  publisher->start();
  log.write(Severity::kInfo, "fleet: publishing as " + config.vehicle_id + " under " + config.prefix);
  return publisher;
}

}  // namespace quarneld

#else

namespace quarneld {

struct FleetPublisherOfBuild {
  void wake() {}
  nlohmann::json status() const { return nullptr; }
};
inline std::unique_ptr<FleetPublisherOfBuild> make_publisher(const Config::Fleet&, EventStore&, Clock&, SystemLog& log,
                                                             Supervisor&) {
  log.write(Severity::kError, "fleet: this build of quarneld has no fleet publisher (the 32-bit Windows build); "
                              "[fleet] enabled is ignored");
  return nullptr;
}

}  // namespace quarneld

#endif

