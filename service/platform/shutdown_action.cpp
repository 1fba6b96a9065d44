/*
 * Turns the configured shutdown action into the runner that performs it.
 */
#include "shutdown_action.hpp"

namespace quarneld {

std::unique_ptr<ShutdownRunner> make_shutdown_runner(const Config::Shutdown& shutdown) {
  if (shutdown.action == ShutdownAction::kCommand) return make_command_runner(shutdown.command);
  // Any action but kCommand ends here, and shutdown.command is then ignored.
  return make_system_power_off();
}

}  // namespace quarneld
