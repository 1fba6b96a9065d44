// The client's side of the local interface apart from the platform: one request line
// out, its answer line back within the answer time, over whatever connection the
// platform opens (a Unix socket, a named pipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "line_reader.hpp"

namespace quarneld {

// A client's connection to the service, as the exchange uses it.
class ClientTransport {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  enum class Outcome {
    done,
    timed_out,  // the deadline passed first
    failed,     // the server closed the connection, or it broke
  };
  struct Read {
    Outcome outcome;
    std::size_t bytes;  // at least one when done
  };

  virtual ~ClientTransport() = default;
  // All of `bytes`, by the deadline.
  virtual Outcome write_all(std::string_view bytes, Deadline deadline) = 0;
  // What has come, at most `size` bytes, waiting for some until the deadline.
  virtual Read read_some(char* buffer, std::size_t size, Deadline deadline) = 0;
};

// The platform's connection to the service on `endpoint`; throws std::runtime_error
// saying why there is none ("quarneld is not running (...)").
std::unique_ptr<ClientTransport> connect_to_service(const std::string& endpoint);

// The longest answer a client takes: far beyond any list of events the store keeps.
inline constexpr std::size_t kMaxAnswer = 256u << 20;

// Sends one request and returns its answer, read through `answers` (which keeps what
// came after it). Throws std::runtime_error with a clear message; when the connection
// cannot go on (no answer in time, one too long, closed by the server) it is closed
// first, and every later request says so.
nlohmann::json exchange(std::unique_ptr<ClientTransport>& transport, LineReader& answers,
                        const nlohmann::json& request);

}  // namespace quarneld
