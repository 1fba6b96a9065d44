// The fleet publisher as the configuration asks for it: built at start, replaced when a
// reload changes [fleet], stopped at the service's stop. All of that happens on a
// thread of its own, so the service's loop (the board's polls, the watchdog's clears)
// never waits on a broker: a publisher's stop may take up to kFleetStopWithin.
//
// A fleet that cannot be built (its outbox in the store does not open, anything else
// thrown while making it) is switched off with the fleet's alarm, never the service;
// each later reload tries again, and a fleet built clears the alarm.
//
// Threads: apply(), wake() and stop() from the service's loop.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fleet_publisher.hpp"

namespace quarneld {

class ConfiguredFleet {
 public:
  // Given the fleet's status while a publisher runs, an empty function while none does.
  using ShowStatus = std::function<void(std::function<nlohmann::json()>)>;

  ConfiguredFleet(EventStore& store, Clock& clock, SystemLog& log, Alarms& alarms, FleetSources sources,
                  ShowStatus show);
  // Stops as stop() does.
  ~ConfiguredFleet();
  ConfiguredFleet(const ConfiguredFleet&) = delete;
  ConfiguredFleet& operator=(const ConfiguredFleet&) = delete;

  // The fleet's part of the configuration: returns at once, the fleet's thread makes
  // it so. The same configuration again leaves a running publisher alone.
  void apply(const Config::Fleet& config);
  // Passes on to the running publisher, if any.
  void wake();
  // Stops the publisher (a clean stop says offline to the broker) and the fleet's
  // thread: returns within kFleetStopWithin.
  void stop();

  // What the last apply() asked for is in place (built, failed or switched off);
  // false after `timeout`. For tests.
  bool settled(Ms timeout);

 private:
  void run();
  // On the fleet's thread.
  void replace(const Config::Fleet& config);

  EventStore& store_;
  Clock& clock_;
  SystemLog& log_;
  Alarms& alarms_;
  const FleetSources sources_;
  const ShowStatus show_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Config::Fleet> wanted_;  // applied, not yet taken by the fleet's thread
  bool busy_ = false;                    // the fleet's thread is making it so
  bool quitting_ = false;
  std::shared_ptr<FleetPublisher> publisher_;

  // The fleet's thread's own.
  Config::Fleet current_;
  std::thread thread_;
};

}  // namespace quarneld
