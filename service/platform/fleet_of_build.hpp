// The fleet of this build: with an MQTT client (QUARNELD_FLEET), the configured fleet
// publisher, fed by the supervisor and shown in the service's status; without (the
// 32-bit Windows build), none, and the configuration's [fleet] enabled is ignored.
#pragma once

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "event_store.hpp"
#include "requests.hpp"
#include "supervisor.hpp"
#include "system_log.hpp"

#if defined(QUARNELD_FLEET)
#include "configured_fleet.hpp"

namespace quarneld {

class FleetOfBuild : public ConfiguredFleet {
 public:
  FleetOfBuild(EventStore& store, Clock& clock, SystemLog& log, Supervisor& supervisor, Requests& requests)
      : ConfiguredFleet(store, clock, log, supervisor.alarms(),
                        FleetSources{[&supervisor] { return supervisor.status(); },
                                     [&supervisor] { return supervisor.take_axes_readings(); }},
                        [&requests](std::function<nlohmann::json()> status) {
                          requests.set_fleet_status(std::move(status));
                        }) {}
};

}  // namespace quarneld

#else

namespace quarneld {

class FleetOfBuild {
 public:
  FleetOfBuild(EventStore&, Clock&, SystemLog& log, Supervisor&, Requests&) : log_(log) {}
  void apply(const Config::Fleet& config) {
    if (!config.enabled) return;
    log_.write(Severity::kError, "fleet: this build of quarneld has no fleet publisher (the 32-bit Windows build); "
                                 "[fleet] enabled is ignored");
  }
  void wake() {}
  void stop() {}

 private:
  SystemLog& log_;
};

}  // namespace quarneld

#endif
