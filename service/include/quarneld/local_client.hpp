// The client of quarneld's local interface: what quarnelctl and other programs of
// the computer use to reach the service (a Unix socket on Linux, a named pipe on
// Windows). The requests and answers are JSON lines; see protocol.hpp.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quarneld {

// What the client throws when the service cannot be reached or does not answer: the
// message as above, and what kind of failure it is, for programs that act on it.
class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    not_running,    // nothing serves the endpoint, or it cannot be reached
    not_permitted,  // this user may not open the endpoint
    busy,           // the service takes no new connection now
    untrusted,      // Windows: the pipe is served by an account the client does not trust
    timed_out,      // no answer within the operation's answer time; the connection is closed
    closed,         // the connection ended without an answer, or was closed before
    unreadable,     // the answer is too long or is no JSON object
  };
  ClientError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The client side (quarnelctl): one connection, requests answered in order. Throws
// ClientError with a clear message ("quarneld is not running (no socket at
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
