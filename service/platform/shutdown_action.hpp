// What shuts the computer down in an orderly way: logind's power-off or a configured
// command on Linux, InitiateShutdownW on Windows; a stand-in in tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace quarneld {

class ShutdownRunner {
 public:
  virtual ~ShutdownRunner() = default;
  // Starts the shutdown. False with `error` set when it could not be started.
  virtual bool run(std::string_view reason, std::string& error) = 0;
};

// The action the configuration names.
std::unique_ptr<ShutdownRunner> make_shutdown_runner(const Config::Shutdown& shutdown);

// The platform's two actions: a configured command, started directly with its
// arguments as given; the system's own power-off (logind, InitiateShutdownW).
std::unique_ptr<ShutdownRunner> make_command_runner(std::vector<std::string> argv);
std::unique_ptr<ShutdownRunner> make_system_power_off();

}  // namespace quarneld
