// The service's local interface, kept apart from the service's life: the board loop,
// the watchdog, the shutdown and the fleet run whatever happens to it. An endpoint that
// cannot be made is said by the alarm "interface" (in the log and the status, which
// the fleet and a later connection see) and tried again every kRetry until it is made,
// when the alarm is over.
//
// Another process serving the endpoint:
// - Windows: any program of any user may make a pipe of the service's name while the
//   service is away (restarting, not yet started), and clients refuse to talk to it
//   (server_trust.hpp); the service goes on and takes its pipe back once it is free.
//   The alarm names the process and its account.
// - Linux: the socket's folder is the service's own, which no other user may write
//   (socket_folder.hpp), so a live socket there is another quarneld: EndpointTaken
//   ends this one, as two loops must never drive one board.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "alarms.hpp"
#include "clock.hpp"
#include "local_interface.hpp"
#include "system_log.hpp"

namespace quarneld {

class KeptInterface {
 public:
  // How often an endpoint that could not be made is tried again.
  static constexpr Ms kRetry{5000};
  static constexpr const char* kAlarm = "interface";

  // Tries the endpoint at once; throws only what ends the service (EndpointTaken on
  // Linux).
  KeptInterface(std::string endpoint, std::string group, RequestHandler& handler, ServerOptions options,
                Alarms& alarms, SystemLog& log, const Clock& clock);

  // Tries again when the endpoint is missing and its time has come; the time until
  // the next try, or nothing while the interface runs.
  std::optional<Ms> keep();
  // On reload: the group applies at once, or when the endpoint is made.
  void set_group(const std::string& group);

 private:
  void make();

  std::string endpoint_;
  std::string group_;
  RequestHandler& handler_;
  ServerOptions options_;
  Alarms& alarms_;
  SystemLog& log_;
  const Clock& clock_;
  std::unique_ptr<LocalServer> server_;
  Ms next_try_{0};
};

}  // namespace quarneld
