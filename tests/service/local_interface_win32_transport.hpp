// The local interface's tests on a named pipe: a pipe name of the test's own, a raw
// connection (whose handle is there for the pipe's rights), and the peer as Windows
// tells it.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "local_interface.hpp"
#include "local_interface_fixture.hpp"

namespace quarneld::test {

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A connection that sends any bytes and reads what comes back, for what LocalClient
// never sends.
class RawConnection {
 public:
  // Waits for a free instance, as a client does: the server makes the next one only
  // after it has taken the last connection.
  explicit RawConnection(const std::string& pipe) {
    for (int tries = 0; tries < 50; ++tries) {
      handle_ = CreateFileW(wide(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
      WaitNamedPipeW(wide(pipe).c_str(), 100);
    }
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + pipe);
  }
  ~RawConnection() { CloseHandle(handle_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  HANDLE handle() const { return handle_; }

  // The server may close before taking it all: what it answered is still to be read.
  void send(const std::string& bytes) {
    DWORD n = 0;
    transfer([&](OVERLAPPED* ov) { return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, ov); }, n);
  }

  // The next line (without its newline); nullopt when the server closed first or
  // nothing came within 5 s.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto end = in_.find('\n'); end != std::string::npos) {
        std::string l = in_.substr(0, end);
        in_.erase(0, end + 1);
        return l;
      }
      if (!read_more()) return std::nullopt;
    }
  }
  // Whether the server closed the connection (within 5 s), with nothing more to read.
  bool closed_by_server() {
    if (!in_.empty()) return false;
    DWORD n = 0;
    char buffer[16];
    return !transfer([&](OVERLAPPED* ov) { return ReadFile(handle_, buffer, sizeof buffer, nullptr, ov); }, n) &&
           GetLastError() == ERROR_BROKEN_PIPE;
  }

 private:
  bool read_more() {
    char buffer[4096];
    DWORD n = 0;
    if (!transfer([&](OVERLAPPED* ov) { return ReadFile(handle_, buffer, sizeof buffer, nullptr, ov); }, n)) {
      return false;
    }
    in_.append(buffer, n);
    return true;
  }

  // One overlapped read or write, waited for at most 5 s; false with the last error
  // set when it failed or timed out.
  template <class Start>
  bool transfer(Start&& start, DWORD& moved) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = ERROR_SUCCESS;
    bool ok = start(&ov);
    if (!ok && (error = GetLastError()) == ERROR_IO_PENDING) {
      if (WaitForSingleObject(ov.hEvent, 5000) == WAIT_OBJECT_0) {
        ok = true;
      } else {
        CancelIoEx(handle_, &ov);
        error = WAIT_TIMEOUT;
      }
      DWORD done = 0;
      const bool finished = GetOverlappedResult(handle_, &ov, &done, TRUE);
      if (ok && !finished) error = GetLastError();
      ok = ok && finished;
      moved = done;
    } else if (ok) {
      GetOverlappedResult(handle_, &ov, &moved, TRUE);
    }
    CloseHandle(ov.hEvent);
    SetLastError(error);
    return ok;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string in_;
};

inline bool own_token_is_administrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size);
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, sid, &member) && member;
}

struct NamedPipe {
  static constexpr const char* kName = "NamedPipe";

  // A pipe name of this test alone.
  class Place {
   public:
    Place()
        : pipe_(R"(\\.\pipe\quarneld-test-)" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(std::random_device{}())) {}
    const std::string& endpoint() const { return pipe_; }

   private:
    std::string pipe_;
  };

  using Connection = RawConnection;

  // The caller's account as Windows vouches for it (DOMAIN\user), privileged when its
  // token holds the Administrators group. Wine tells no client process id (it says 0).
  static void expect_own_peer(const Peer& peer) {
    EXPECT_TRUE(peer.pid == static_cast<long>(GetCurrentProcessId()) || peer.pid == 0) << peer.pid;
    EXPECT_TRUE(contains(peer.name, "\\")) << peer.name;
    wchar_t user[256];
    DWORD size = 256;
    ASSERT_TRUE(GetUserNameW(user, &size));
    EXPECT_TRUE(contains(peer.name, "\\" + std::string(user, user + size - 1))) << peer.name;
    EXPECT_EQ(peer.privileged, own_token_is_administrator());
    EXPECT_EQ(peer.admin, own_token_is_administrator());
  }

  // A connection's thread sees its client gone a moment after the client closed:
  // the room it makes shows then, not at once.
  static constexpr bool kRoomAtOnce = false;
};

}  // namespace quarneld::test
