/*
 * Tells which account serves a pipe, checks endpoint names and brings started overlapped
 * operations to their end. pipe_server asks for the serving process first and falls back to the
 * pipe object's owner, keeping any pid it learned for describe.
 */
#include "win32_pipe.hpp"

// after windows.h
#include <aclapi.h>

#include <stdexcept>

#include "quarneld/endpoint.hpp"
#include "win32_accounts.hpp"

namespace quarneld::win32 {

PipeServer pipe_server(HANDLE pipe) {
  PipeServer server;
  ULONG pid = 0;
  if (GetNamedPipeServerProcessId(pipe, &pid)) server.pid = pid;
  if (server.pid != 0) {
    if (const auto account = process_account(server.pid)) {
      server.sid = account->sid;
      server.name = account->name;
      server.administrator = account->administrator;
      return server;
    }
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) ==
          ERROR_SUCCESS &&
      owner != nullptr) {
    server.sid = sid_text(owner);
    server.name = account_name(owner);
    // No token is at hand here: only the Administrators group itself as owner counts, not a
    // member's own account.
    server.administrator = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) != FALSE;
  }
  // owner points into sd, so this waits until the SID has been read.
  if (sd != nullptr) LocalFree(sd);
  return server;
}

std::string describe(const PipeServer& server) {
  std::string text = server.pid != 0 ? "process " + std::to_string(server.pid) : "a process";
  return text + " (" + (server.name.empty() ? "an account that cannot be told" : server.name) + ")";
}

void check_pipe_name(const std::string& name) {
  if (const auto problem = endpoint::problem(name)) {
    throw std::runtime_error("the endpoint '" + name + "' " + *problem);
  }
}

std::optional<DWORD> finish(HANDLE file, OVERLAPPED& ov, HANDLE stop, DWORD timeout, DWORD& error) {
  // The operation's event comes first because the lowest signalled index is reported: an operation
  // finished as stop is set still returns its bytes.
  const HANDLE events[2] = {ov.hEvent, stop};
  const DWORD waited = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, timeout);
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(file, &ov);
    DWORD ignored = 0;
    // CancelIoEx only requests the cancellation; until this blocking call returns, the kernel may
    // still write to ov.
    GetOverlappedResult(file, &ov, &ignored, TRUE);
    error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    return std::nullopt;
  }
  DWORD moved = 0;
  if (!GetOverlappedResult(file, &ov, &moved, FALSE)) {
    error = GetLastError();
    return std::nullopt;
  }
  return moved;
}

}  // namespace quarneld::win32
