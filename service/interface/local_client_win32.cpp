// The local interface's client on Windows: the service's named pipe, opened for
// identification only, read and written overlapped so that every wait ends with the
// answer's deadline. Nothing is sent before the client has seen who serves the pipe
// and trusts it (server_trust.hpp).
#include <windows.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "client_exchange.hpp"
#include "quarneld/endpoint.hpp"
#include "quarneld/local_client.hpp"
#include "quarneld/protocol.hpp"
#include "server_trust.hpp"
#include "win32_accounts.hpp"
#include "win32_pipe.hpp"
#include "win32_text.hpp"

namespace quarneld {

namespace {

using win32::Handle;
using SteadyClock = std::chrono::steady_clock;

// The milliseconds left until the deadline; none once it has passed.
DWORD left(SteadyClock::time_point deadline) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<DWORD>(ms > 0 ? ms : 0);
}

class PipeTransport final : public ClientTransport {
 public:
  explicit PipeTransport(Handle pipe) : pipe_(std::move(pipe)) {}

  Outcome write_all(std::string_view bytes, Deadline deadline) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      DWORD error = 0;
      const auto n = win32::overlapped(pipe_.get(), nullptr, left(deadline), error, [&](OVERLAPPED* ov) {
        return WriteFile(pipe_.get(), bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), nullptr, ov);
      });
      if (!n) return error == WAIT_TIMEOUT ? Outcome::timed_out : Outcome::failed;
      sent += *n;
    }
    return Outcome::done;
  }

  Read read_some(char* buffer, std::size_t size, Deadline deadline) override {
    for (;;) {
      DWORD error = 0;
      const auto n = win32::overlapped(pipe_.get(), nullptr, left(deadline), error, [&](OVERLAPPED* ov) {
        return ReadFile(pipe_.get(), buffer, static_cast<DWORD>(size), nullptr, ov);
      });
      if (n && *n > 0) return {Outcome::done, *n};
      if (!n) return {error == WAIT_TIMEOUT ? Outcome::timed_out : Outcome::failed, 0};
    }
  }

 private:
  Handle pipe_;
};

// Throws when the process serving the pipe is none the client trusts.
void check_server(HANDLE pipe, const std::string& endpoint) {
  const win32::PipeServer server = win32::pipe_server(pipe);
  const PipeServerFacts facts{win32::utf8(server.sid), server.administrator, win32::utf8(win32::own_sid()),
                              win32::utf8(win32::service_sid(win32::wide(endpoint::kServiceName)))};
  if (trust_pipe_server(facts) != ServerTrust::kRefused) return;
  throw ClientError(ClientError::Kind::untrusted, endpoint + " is served by " + win32::describe(server) + ", not by the " +
                           std::string(endpoint::kServiceName) +
                           " service: another program holds its name, and nothing was sent to it; stop that "
                           "program, and the service takes its pipe back");
}

}  // namespace

std::unique_ptr<ClientTransport> connect_to_service(const std::string& endpoint) {
  win32::check_pipe_name(endpoint);
  const std::wstring name = win32::wide(endpoint);
  const auto deadline = SteadyClock::now() + protocol::kAnswerTimeout;
  for (;;) {
    // Identification only: the service may learn who is asking, never act as them.
    Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      check_server(pipe.get(), endpoint);
      return std::make_unique<PipeTransport>(std::move(pipe));
    }
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
        throw ClientError(ClientError::Kind::not_running, "quarneld is not running (no pipe " + endpoint + ")");
      case ERROR_ACCESS_DENIED:
        throw ClientError(ClientError::Kind::not_permitted, "permission denied on " + endpoint + ": this user may not open quarneld's pipe");
      case ERROR_PIPE_BUSY: {
        // Every instance is taken; the service makes the next one at once.
        const DWORD wait = left(deadline);
        if (wait == 0 || (!WaitNamedPipeW(name.c_str(), wait) && GetLastError() == ERROR_SEM_TIMEOUT)) {
          throw ClientError(ClientError::Kind::busy, "quarneld is busy (every instance of its pipe is in use); try again");
        }
        continue;
      }
      default:
        throw ClientError(ClientError::Kind::not_running, "cannot connect to quarneld on " + endpoint + ": " + win32::error_text(error));
    }
  }
}

}  // namespace quarneld
