// The service's logic, independent of the platform: reads the board at the poll
// interval, keeps the hardware watchdog fed while every watched client checks in,
// counts down to an orderly shutdown after the ignition goes off (or on
// over-temperature, a low car battery, a request), honours shutdown holds and records
// events. All time comes from the Clock given, so tests drive it in milliseconds.
//
// Thread safety: every public member takes the supervisor's own mutex; the requests
// (register_client .. events) come from the local interface's thread, the rest from
// the service loop. Their arguments are checked by the caller (service/requests/);
// request_limits() tells the bounds. The shutdown action runs on a thread of the
// supervisor's own, which hands its outcome over under that mutex and wakes the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "alarms.hpp"
#include "board.hpp"
#include "clock.hpp"
#include "config.hpp"
#include "event_store.hpp"
#include "shutdown_action.hpp"
#include "status.hpp"
#include "system_log.hpp"

namespace quarneld {

// A configuration the board cannot honour (no power-off delay long enough), with the
// message to show.
struct ConfigRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Supervisor final {
 public:
  Supervisor(Config config, Board& board, EventStore& store, Clock& clock,
             ShutdownRunner& shutdown, SystemLog& log);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Restores a countdown in progress from the store, reports the last shutdown's
  // reason, agrees the board's power-off delay with the configuration (throws
  // ConfigRefused), starts the watchdog when configured, records service-started.
  void start();
  // Does what is due now (poll, watchdog clear, countdown, client deadlines) and
  // returns how long until something is due again.
  Ms run_due();
  // A clean stop: a shutdown action still running waited for a moment and then left
  // running, the watchdog disabled or left running as configured, the state saved,
  // service-stopped recorded.
  void stop();
  // The shutdown action runs on a thread of its own; run_due() takes its outcome in.
  // Waits up to `at_most` for a running action to end: true when it has, and the next
  // run_due() takes its outcome in. For a caller that drives the loop itself.
  bool wait_for_action(Ms at_most);
  // Applies a new, already checked configuration; throws ConfigRefused (keeping the
  // old one) when the board cannot honour it.
  void reload(Config config);

  Status status();
  // The service's alarms, raised by its parts (and by the supervisor itself); the
  // status lists them.
  Alarms& alarms();
  // The axes read since the last call, for the fleet. While the fleet reports
  // acceleration the axes are read at every poll with the ignition on (driving);
  // parked, only when the sensor notices a movement. At most the last 10000.
  std::vector<AxesReading> take_axes_readings();

  // ---- Requests -------------------------------------------------------------------

  // The running configuration's bounds of the requests, and the group whose members
  // may make the privileged ones.
  struct RequestLimits {
    Ms client_interval_max;
    Ms hold_max;
    std::string group;
  };
  RequestLimits request_limits();
  // A request turned away (for want of privilege, or over the peer's rate): counted,
  // and said in the log once a minute per peer (refusal_tally.hpp); no event.
  void note_refused(std::string_view op, const std::string& peer);

  // Who asks: the user (one per uid or account, as the interface names it), whether
  // it may end anyone's watched clients and holds (root; SYSTEM or Administrators),
  // and its process.
  struct Asker {
    std::string user;
    bool may_end_any = false;
    long pid = 0;
  };
  // What became of a request on a watched client or a hold. A client and a hold are
  // their maker's: another user may not take the name, check in for it or renew it,
  // and only a user who may end any ends it. Each user has at most
  // rules::kClientsPerUser clients and rules::kHoldsPerUser holds.
  enum class Outcome { kDone, kUnknown, kOthers, kOverCap };
  struct Answer {
    Outcome outcome = Outcome::kDone;
    std::string owner;          // kOthers: whose it is
    std::int64_t until_ms = 0;  // a granted hold's end (wall time)
  };

  // A watched client, checking in every `interval` (again: changes the interval).
  Answer register_client(const std::string& name, Ms interval, const Asker& asker);
  // kUnknown when no watched client has that name.
  Answer check_in(const std::string& name, const Asker& asker);
  Answer unregister_client(const std::string& name, const Asker& asker);
  // Holds off the ignition's shutdown for `duration`, never past the board's power
  // cut while a countdown runs; replaces a hold by the same holder.
  Answer hold(const std::string& by, Ms duration, const std::string& reason, const Asker& asker);
  // kUnknown when `by` holds nothing.
  Answer release(const std::string& by, const Asker& asker);
  // Shuts down as soon as the start-up grace allows (with the ignition off, never past
  // the last moment before the board's power cut): returns the wait left, if any.
  std::optional<Ms> request_shutdown(const std::string& reason, const std::string& requester);
  // Up to `limit` events after sequence number `after`; throws StoreError.
  struct EventPage {
    std::vector<StoredEvent> events;
    std::uint64_t dropped = 0;
  };
  EventPage events(std::int64_t after, std::size_t limit);

  // Called (with no lock held) whenever a request changes what is due, or the shutdown
  // action ends, so the service loop wakes before its planned time.
  void set_wake(std::function<void()> wake);

  // The shortest power-off delay setting (0..7) whose time outlasts `needed`, or -1.
  static int board_delay_index_for(Ms needed);

  struct Impl;  // the state and its parts: supervisor_impl.hpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarneld
