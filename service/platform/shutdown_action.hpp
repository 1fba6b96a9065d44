// What shuts the computer down in an orderly way: logind's power-off or a configured
// command on Linux, InitiateShutdownW on Windows; a stand-in in tests.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace quarneld {

// What became of a shutdown action.
enum class ShutdownOutcome {
  kStarted,      // the shutdown is on its way
  kFailed,       // it could not be started: the error says why
  kLeftRunning,  // asked to stop while a command still ran: it runs on, unwatched
};

class ShutdownRunner {
 public:
  virtual ~ShutdownRunner() = default;
  // Runs the action to its outcome, on a thread of the caller's that may block as long
  // as it takes: a command is waited for until it exits (a shutdown script may take its
  // time) or until `stop` is asked, when it is left running; the system's power-off
  // answers within seconds. `error` is set when the outcome is kFailed.
  virtual ShutdownOutcome run(std::string_view reason, std::string& error, std::stop_token stop) = 0;
};

// The action the configuration names.
std::unique_ptr<ShutdownRunner> make_shutdown_runner(const Config::Shutdown& shutdown);

// The platform's two actions: a configured command, started directly with its
// arguments as given; the system's own power-off (logind, InitiateShutdownW).
std::unique_ptr<ShutdownRunner> make_command_runner(std::vector<std::string> argv);
std::unique_ptr<ShutdownRunner> make_system_power_off();

}  // namespace quarneld
