// The fleet publisher: turns the service's events, its state and the accelerometer's
// readings into the fleet's messages, keeps them in the outbox of the local store,
// and sends them to the first broker of the list that takes the connection and
// acknowledges the online message (one that fails first is given up on for the
// next). While no broker can be reached they wait in the outbox (bounded, the oldest
// dropped and counted); after a reconnect the stored ones go out oldest first at the
// replay rate, with new ones sent as they come so current data is not held up behind
// the backlog.
//
// It publishes only: it subscribes to nothing, so nothing from the broker can change
// the board.
//
// Threads: a thread of its own from start() to stop(); status() and wake() from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.hpp"
#include "clock.hpp"
#include "config.hpp"
#include "event_store.hpp"
#include "status.hpp"
#include "system_log.hpp"

namespace quarneld {

struct FleetSources {
  // The service's status (Supervisor::status()).
  std::function<Status()> status;
  // The accelerometer's readings since the last call.
  std::function<std::vector<AxesReading>()> readings;
};

class FleetPublisher {
 public:
  // `store`'s database also holds the outbox. Throws StoreError.
  FleetPublisher(Config::Fleet config, EventStore& store, Clock& clock, SystemLog& log, FleetSources sources);
  // Stops as stop() does.
  ~FleetPublisher();
  FleetPublisher(const FleetPublisher&) = delete;
  FleetPublisher& operator=(const FleetPublisher&) = delete;

  void start();
  // Says offline to the broker (when connected), disconnects and ends the thread.
  void stop();
  // Something may have changed (an event, a reading): look now rather than at the
  // next heartbeat.
  void wake();

  // For the service's status: connected, broker, waiting, dropped, last error.
  nlohmann::json status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarneld
