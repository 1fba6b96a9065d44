// The service's logic, independent of the platform: reads the board at the poll
// interval, keeps the hardware watchdog fed while every watched client checks in,
// counts down to an orderly shutdown after the ignition goes off (or on
// over-temperature, a low car battery, a request), honours shutdown holds and records
// events. All time comes from the Clock given, so tests drive it in milliseconds.
//
// Thread safety: every public member takes the supervisor's own mutex; handle() is
// called from the local interface's thread, the rest from the service loop.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.hpp"
#include "clock.hpp"
#include "config.hpp"
#include "event_store.hpp"
#include "local_interface.hpp"
#include "shutdown_action.hpp"
#include "system_log.hpp"

namespace quarneld {

// A configuration the board cannot honour (no power-off delay long enough), with the
// message to show.
struct ConfigRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Supervisor final : public RequestHandler {
 public:
  Supervisor(Config config, Board& board, EventStore& store, Clock& clock,
             ShutdownRunner& shutdown, SystemLog& log);
  ~Supervisor() override;

  // Restores a countdown in progress from the store, reports the last shutdown's
  // reason, agrees the board's power-off delay with the configuration (throws
  // ConfigRefused), starts the watchdog when configured, records service-started.
  void start();
  // Does what is due now (poll, watchdog clear, countdown, client deadlines) and
  // returns how long until something is due again.
  Ms run_due();
  // A clean stop: the watchdog disabled or left running as configured, the state
  // saved, service-stopped recorded.
  void stop();
  // Applies a new, already checked configuration; throws ConfigRefused (keeping the
  // old one) when the board cannot honour it.
  void reload(Config config);

  nlohmann::json status();
  // The axes read since the last call, for the fleet. While the fleet reports
  // acceleration the axes are read at every poll with the ignition on (driving);
  // parked, only when the sensor notices a movement. At most the last 10000.
  std::vector<AxesReading> take_axes_readings();
  nlohmann::json handle(const nlohmann::json& request, const Peer& peer) override;

  // Called (with no lock held) whenever a request changes what is due, so the service
  // loop wakes before its planned time.
  void set_wake(std::function<void()> wake);

  // The shortest power-off delay setting (0..7) whose time outlasts `needed`, or -1.
  static int board_delay_index_for(Ms needed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarneld
