// Shutting Windows down: the system's own orderly shutdown, or a configured command.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "shutdown_action.hpp"
#include "win32_text.hpp"

namespace quarneld {

namespace {

// Only a process whose token holds the shutdown privilege may shut the computer
// down, and the privilege is off until the process turns it on. LocalSystem holds it.
bool enable_shutdown_privilege(std::string& error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    error = "cannot open the service's token: " + win32::error_text(GetLastError());
    return false;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  // AdjustTokenPrivileges succeeds without granting a privilege the token lacks.
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok || code == ERROR_NOT_ALL_ASSIGNED) {
    error = "the service's account may not shut the computer down (no shutdown privilege): " +
            win32::error_text(code);
    return false;
  }
  return true;
}

// Windows powers the computer off the way Start > Shut down does, at once: programs
// of other sessions are closed without asking, services are stopped in order. The
// shutdown is recorded as planned, for a power reason, so the system's own log
// tells it apart from a user's.
class WindowsPowerOff final : public ShutdownRunner {
 public:
  // InitiateShutdownW returns at once: the shutdown goes on without the service.
  ShutdownOutcome run(std::string_view reason, std::string& error, std::stop_token) override {
    if (!enable_shutdown_privilege(error)) return ShutdownOutcome::kFailed;
    std::wstring message = L"quarneld shuts the computer down: " + win32::wide(reason);
    const DWORD r = InitiateShutdownW(nullptr, message.data(), 0, SHUTDOWN_POWEROFF | SHUTDOWN_FORCE_OTHERS,
                                      SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_POWER |
                                          SHTDN_REASON_MINOR_ENVIRONMENT);
    if (r != ERROR_SUCCESS) {
      error = "Windows refused to shut down: " + win32::error_text(r);
      return ShutdownOutcome::kFailed;
    }
    return ShutdownOutcome::kStarted;
  }
};

// The service's environment with QUARNELD_SHUTDOWN_REASON set to the reason, as an
// environment block (sorted by name, as Windows keeps them).
std::wstring environment_with_reason(std::string_view reason) {
  const std::wstring key = L"QUARNELD_SHUTDOWN_REASON=";
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      if (_wcsnicmp(e, key.c_str(), key.size()) != 0) entries.emplace_back(e);
    }
    FreeEnvironmentStringsW(block);
  }
  entries.push_back(key + win32::wide(reason));
  // A name may start with '=' (the per-drive folders "=C:"): its '=' is the one after.
  const auto name = [](const std::wstring& e) { return e.substr(0, e.find(L'=', 1)); };
  std::sort(entries.begin(), entries.end(),
            [&](const std::wstring& a, const std::wstring& b) { return _wcsicmp(name(a).c_str(), name(b).c_str()) < 0; });
  std::wstring block;
  for (const auto& e : entries) block += e + L'\0';
  return block + L'\0';
}

// A configured command, started directly (no cmd.exe, so nothing in the arguments is
// interpreted) with each argument quoted for the C runtime's parser. It learns the
// reason from QUARNELD_SHUTDOWN_REASON. It is waited for as long as it runs: its exit
// code tells whether the shutdown is on its way.
class CommandRunner final : public ShutdownRunner {
 public:
  explicit CommandRunner(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  ShutdownOutcome run(std::string_view reason, std::string& error, std::stop_token stop) override {
    if (argv_.empty()) {
      error = "no shutdown command configured";
      return ShutdownOutcome::kFailed;
    }
    const std::wstring program = win32::wide(argv_[0]);
    std::wstring command_line = win32::quote_argument(program);
    for (std::size_t i = 1; i < argv_.size(); ++i) command_line += L" " + win32::quote_argument(win32::wide(argv_[i]));
    std::wstring environment = environment_with_reason(reason);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup,
                        &info)) {
      error = "cannot start " + argv_[0] + ": " + win32::error_text(GetLastError());
      return ShutdownOutcome::kFailed;
    }
    CloseHandle(info.hThread);
    // Closing the handle of a command left running leaves it running.
    const ShutdownOutcome outcome = wait(info.hProcess, error, stop);
    CloseHandle(info.hProcess);
    return outcome;
  }

 private:
  // How soon an exit, or a stop of the service, is noticed.
  static constexpr DWORD kPollStepMs = 20;

  ShutdownOutcome wait(HANDLE process, std::string& error, const std::stop_token& stop) const {
    for (;;) {
      const DWORD waited = WaitForSingleObject(process, kPollStepMs);
      if (waited == WAIT_FAILED) {
        error = "cannot wait for " + argv_[0] + ": " + win32::error_text(GetLastError());
        return ShutdownOutcome::kFailed;
      }
      if (waited == WAIT_OBJECT_0) break;
      if (stop.stop_requested()) return ShutdownOutcome::kLeftRunning;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
      error = "cannot read the exit code of " + argv_[0] + ": " + win32::error_text(GetLastError());
      return ShutdownOutcome::kFailed;
    }
    if (code == 0) return ShutdownOutcome::kStarted;
    error = argv_[0] + " ended with exit code " + std::to_string(code);
    return ShutdownOutcome::kFailed;
  }

  std::vector<std::string> argv_;
};

}  // namespace

std::unique_ptr<ShutdownRunner> make_command_runner(std::vector<std::string> argv) {
  return std::make_unique<CommandRunner>(std::move(argv));
}

std::unique_ptr<ShutdownRunner> make_system_power_off() { return std::make_unique<WindowsPowerOff>(); }

}  // namespace quarneld
