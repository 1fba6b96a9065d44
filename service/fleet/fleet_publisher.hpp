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
// A broker that takes each connection and soon closes it (most likely another client
// using this vehicle's client id: the broker lets one connection per id live) gets a
// growing back-off as a broker that refuses would: the back-off starts again from
// reconnect_min only once a connection has stayed up kSteadyConnection. That is said
// once in the log, in the status's last_error and as the fleet's alarm.
//
// Threads: a thread of its own from start() to stop(); status() and wake() from any
// thread. Nothing in that thread waits without bound (connecting gives up at stop()),
// so stop() returns within kFleetStopWithin.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "alarms.hpp"
#include "board.hpp"
#include "clock.hpp"
#include "config.hpp"
#include "event_store.hpp"
#include "status.hpp"
#include "system_log.hpp"

namespace quarneld {

// The service's alarm for a fleet that is switched off or cannot keep a connection.
inline constexpr std::string_view kFleetAlarm = "fleet";
// How long stop() takes at most: the broker is given 2 s to take the offline message
// (kGoodbyeWait) and the client at most mqtt::kGoodbyeWithin to say goodbye; every
// other wait of the publisher's thread ends at once.
inline constexpr Ms kFleetStopWithin{5000};
// A connection that stays up this long is a good one: only then does the reconnect
// back-off start again from reconnect_min.
inline constexpr Ms kSteadyConnection{60'000};

struct FleetSources {
  // The service's status (Supervisor::status()).
  std::function<Status()> status;
  // The accelerometer's readings since the last call.
  std::function<std::vector<AxesReading>()> readings;
};

class FleetPublisher {
 public:
  // `store`'s database also holds the outbox. Throws StoreError. Raises and clears
  // kFleetAlarm in `alarms` while a broker keeps closing its fresh connections.
  FleetPublisher(Config::Fleet config, EventStore& store, Clock& clock, SystemLog& log, Alarms& alarms,
                 FleetSources sources);
  // Stops as stop() does.
  ~FleetPublisher();
  FleetPublisher(const FleetPublisher&) = delete;
  FleetPublisher& operator=(const FleetPublisher&) = delete;

  void start();
  // Says offline to the broker (when connected), disconnects and ends the thread,
  // within kFleetStopWithin; a connection under way is given up.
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
