// The client of quarneld's local interface: what quarnelctl and other programs of
// the computer use to reach the service (a Unix socket on Linux, a named pipe on
// Windows). The requests and answers are JSON lines; see protocol.hpp.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quarneld {

// The client side (quarnelctl): one connection, requests answered in order. Throws
// std::runtime_error with a clear message ("quarneld is not running (no socket at
// /run/quarnel/quarneld.sock)", "quarneld did not answer within 5 s"). On Windows it
// sends nothing to a pipe served by an account it does not trust (server_trust.hpp):
// "\\.\pipe\quarneld is served by process N (DOMAIN\user), not by the quarneld
// service: ...".
class LocalClient {
 public:
  explicit LocalClient(const std::string& endpoint);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;
  nlohmann::json request(const nlohmann::json& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The endpoint of this platform when none is configured: /run/quarnel/quarneld.sock
// for root's service, \\.\pipe\quarneld on Windows. QUARNELD_ENDPOINT overrides it
// for clients.
std::string default_endpoint();

}  // namespace quarneld
