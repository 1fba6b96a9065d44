// What the named pipe's server and client share: handles, and reads and writes on an
// overlapped handle that end at a time-out or when the service stops.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>

namespace quarneld::win32 {

// A kernel handle, closed with its owner.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

inline Handle manual_event() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// Who serves a pipe this process has open as a client: the process (0 when the system
// does not say) and its account. Where the process's token cannot be read (a user who
// is no administrator cannot read SYSTEM's), the account is the pipe's owner, which
// its maker can only set to an account of its own token.
struct PipeServer {
  unsigned long pid = 0;
  std::wstring sid;            // empty when it cannot be told
  std::string name;            // "DOMAIN\user"
  bool administrator = false;  // Administrators enabled in its token, or the pipe's owner
};
PipeServer pipe_server(HANDLE pipe);
// "process 123 (DOMAIN\user)", for messages.
std::string describe(const PipeServer& server);

// Throws std::runtime_error when `name` is no pipe name of this machine.
void check_pipe_name(const std::string& name);

// Waits for an overlapped operation on `file`, at most `timeout` (INFINITE: no
// limit) and only until `stop` is set. On time-out or stop the operation is
// cancelled and waited for, so its buffer may go. Returns the bytes moved, or
// nothing with `error` set (WAIT_TIMEOUT on time-out, ERROR_OPERATION_ABORTED on stop).
std::optional<DWORD> finish(HANDLE file, OVERLAPPED& ov, HANDLE stop, DWORD timeout, DWORD& error);

// One read or write on an overlapped handle, to its end. Returns the bytes moved, or
// nothing with `error` set as finish() does.
template <class Start>
std::optional<DWORD> overlapped(HANDLE file, HANDLE stop, DWORD timeout, DWORD& error, Start&& start) {
  Handle event = manual_event();
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  if (!start(&ov)) {
    error = GetLastError();
    if (error != ERROR_IO_PENDING) return std::nullopt;
  }
  return finish(file, ov, stop, timeout, error);
}

}  // namespace quarneld::win32
