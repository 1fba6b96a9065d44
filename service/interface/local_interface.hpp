// The service's local interface: a Unix socket (Linux) or a named pipe (Windows)
// that only this machine can reach. One request per line, one answer per line, both
// JSON objects:
//   request  {"op": "...", ...}
//   answer   {"ok": true, ...}  or  {"ok": false, "error": "<clear message>"}
//
// The operations, who may ask them and what they answer: quarneld/operations.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarneld {

// Who is asking, as the operating system vouches for it.
struct Peer {
  std::string name;         // "root", "alice (uid 1000)", "DOMAIN\\user"
  long pid = 0;             // 0 when unknown
  long uid = -1;            // -1 when unknown (Windows)
  bool privileged = false;  // root/Administrators, or a member of the configured group
  bool admin = false;       // root; SYSTEM or Administrators: may end any user's clients and holds
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Called from the interface's thread; the handler serialises with the service loop.
  // While it runs no other request is answered (Linux: one thread for all
  // connections), and it must not destroy the LocalServer calling it, whose
  // destructor waits for that thread.
  virtual nlohmann::json handle(const nlohmann::json& request, const Peer& peer) = 0;
};

struct ServerOptions {
  // Where the server's own notices go (an unknown group, a connection turned away);
  // called from the interface's thread. None: they are dropped.
  std::function<void(const std::string&)> log;
  // Connections open at once; one more is answered with an error and closed.
  std::size_t max_connections = 64;
  // Of those, the places no unprivileged peer may take: with every other place held
  // by users who may only read, a watched program can still check in, hold or ask
  // for a shutdown. 16 leaves room for several watched programs and an operator.
  std::size_t kept_for_privileged = 16;
  // Connections one unprivileged user may hold (one uid; on Windows one account):
  // a status reader or two and an events reader need a few at most, and one user
  // cannot take all the places left for the others.
  std::size_t per_user = 8;
  std::size_t max_line = 64 * 1024;  // bytes of one request, without its newline
  // A connection without a complete request this long is closed: a bare newline or
  // a part of a line does not count, so no peer keeps a place by trickling bytes.
  std::chrono::milliseconds idle{5 * 60 * 1000};
};

// The endpoint is served by another process already: another quarneld (Linux: a live
// socket), or on Windows whatever process made a pipe of that name, which the message
// names where it can be found.
class EndpointTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Listens on the endpoint until destroyed, answering each connection's requests on a
// thread of its own (one thread for all connections on Linux). Throws EndpointTaken
// when another process serves the endpoint, std::runtime_error with a clear message
// when it cannot be made for another cause (folder not ours, ...). A stale socket of
// a dead service is replaced.
class LocalServer {
 public:
  LocalServer(const std::string& endpoint, const std::string& group, RequestHandler& handler,
              ServerOptions options = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  // On reload. The group is looked up by name here and at construction; an unknown
  // group makes nobody privileged by group (root still is), and says so in the log.
  void set_group(const std::string& group);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answer line to one request line (without its newline): the handler's answer,
// or an error answer for a line that is no JSON object with a string "op", or for a
// handler that threw.
namespace protocol {
std::string answer_line(std::string_view line, RequestHandler& handler, const Peer& peer);
// The answer line to a request longer than max_line bytes, before the connection closes.
std::string too_long_line(std::size_t max_line);
// The answer line to a connection beyond max_connections, before it closes.
std::string too_many_connections_line(std::size_t max_connections);
// The answer line to an unprivileged peer's connection beyond its own places
// (per_user) or beyond the places unprivileged peers share, before it closes.
std::string too_many_from_user_line(std::size_t per_user);
std::string places_kept_line(std::size_t max_connections, std::size_t kept_for_privileged);
}  // namespace protocol

}  // namespace quarneld
