// A handle of the library: one connection to the service, made when a call needs it,
// and what the handle has registered and holds, renewed on every new connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "quarneld/local_client.hpp"

namespace quarnel::service {

// What a call could not do: the library's result code and the words for
// Service_LastError. A refusal carries the service's own words.
struct Failure {
  int code;
  std::string message;
};

class Session {
 public:
  explicit Session(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  // Each returns the service's answer ({"ok":true,...}); throws Failure otherwise.
  nlohmann::json register_client(const std::string& client, unsigned interval_ms);
  nlohmann::json unregister_client(const std::string& client);
  nlohmann::json hold(const std::string& by, unsigned duration_ms, const std::string& reason);
  nlohmann::json release(const std::string& by);
  // Any other operation: nothing to remember of it.
  nlohmann::json ask(const nlohmann::json& request);

 private:
  struct Hold {
    std::int64_t until_ms;  // wall time
    std::string reason;
  };

  // Sends `request` on the connection, connecting first when there is none; asks once
  // more on a new connection when the old one turns out closed. Returns an answer
  // with "ok" true; throws Failure. Called with mutex_ held.
  nlohmann::json exchange(const nlohmann::json& request);
  // A new connection, with the clients registered and the holds held again on it.
  void connect();
  void renew();

  std::mutex mutex_;
  const std::string endpoint_;
  std::unique_ptr<quarneld::LocalClient> client_;
  std::map<std::string, unsigned> clients_;  // name -> interval in ms
  std::map<std::string, Hold> holds_;        // by -> its end and reason
};

// Wall time now, in ms since 1970: what the service's until_ms are.
std::int64_t wall_ms();

}  // namespace quarnel::service
