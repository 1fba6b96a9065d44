// quarnelctl's connection to quarneld: requests and their answers over the local
// interface, and the errors that end a service command with exit code 2.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quarnelctl {

// The service refused a request, or could not be asked: printed as
// "quarnelctl: <what>", exit code 2.
struct ServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The service could not be reached, or the connection to it was lost.
struct ServiceUnreachable : ServiceError {
  using ServiceError::ServiceError;
};

class ServiceLink {
 public:
  // An empty endpoint: QUARNELD_ENDPOINT, else this platform's default.
  explicit ServiceLink(std::string endpoint);
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // The answer to one request, connecting first when there is no connection. Raises
  // ServiceUnreachable when there is no answer (and drops the connection, so the
  // next request connects anew).
  nlohmann::json request(const nlohmann::json& request);

  // The answer's other members when it says "ok"; its error as ServiceError when not.
  nlohmann::json ask(const nlohmann::json& request);

 private:
  struct Connection;
  std::string endpoint_;
  std::unique_ptr<Connection> connection_;
};

// Who asks for a hold when the command names no one: "<user>:<pid of the program
// that started quarnelctl>", the same for every quarnelctl a shell or script starts,
// so a later `hold release` from it ends its own hold.
std::string default_holder();

}  // namespace quarnelctl
