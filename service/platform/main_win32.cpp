// quarneld on Windows: a service of its own process, started by the service manager;
// or a program in a console with --console (Ctrl+C stops it). `quarneld install` and
// `quarneld uninstall` add and remove the service. The service manager's controls:
// stop and shutdown stop it cleanly, "parameters changed" reloads the configuration.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarneld/endpoint.hpp"
#include "service_main.hpp"
#include "system_log.hpp"
#include "trusted_places.hpp"
#include "win32_text.hpp"

namespace quarneld {
namespace {

constexpr wchar_t kServiceName[] = L"quarneld";
// Clients trust the account of the service by this name.
constexpr bool same_name(std::wstring_view wide, std::string_view narrow) {
  if (wide.size() != narrow.size()) return false;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] != static_cast<wchar_t>(narrow[i])) return false;
  }
  return true;
}
static_assert(same_name(kServiceName, endpoint::kServiceName));
constexpr wchar_t kDisplayName[] = L"QUARNEL power and health service";
constexpr wchar_t kDescription[] =
    L"Shuts the computer down in order after the ignition goes off, feeds the board's watchdog, "
    L"and records the board's events (ignition, car battery, temperature, panic, acceleration).";
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quarneld";

constexpr const char* kUsage =
    "usage: quarneld [--console] [--config FILE] [--check] [--verbose]\n"
    "       quarneld install [--config FILE]\n"
    "       quarneld uninstall\n"
    "  (no command)   run as the Windows service (the service manager starts it so)\n"
    "  --console      run in this console until Ctrl+C; the log also goes to the console\n"
    "  --config FILE  the configuration (default %ProgramData%\\quarneld\\quarneld.toml;\n"
    "                 without that file the defaults apply)\n"
    "  --check        check the configuration, print what is wrong, and exit\n"
    "  --verbose      also write every log line to standard error\n"
    "  install        add the service (automatic start, restarted when it fails), running\n"
    "                 this program with the configuration given; makes the folder\n"
    "                 %ProgramData%\\quarneld for SYSTEM and the Administrators only, and\n"
    "                 refuses a configuration or program other users may change\n"
    "  uninstall      stop the service and remove it\n";

// How long the service manager is told to wait for a start or a stop step.
constexpr DWORD kStartHintMs = 30'000;
constexpr DWORD kStopHintMs = 15'000;

// ProgramData from the environment, as the store's default place is found, so that the
// two lie in one folder; the service manager gives it to its services.
std::filesystem::path default_config_file() {
  wchar_t folder[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"ProgramData", folder, MAX_PATH);
  const std::filesystem::path base = n > 0 && n < MAX_PATH ? folder : L"C:\\ProgramData";
  return base / L"quarneld" / L"quarneld.toml";
}

// ---- The loop's host: an event wakes it; stop and reload are flags ----------------

class WindowsHost : public ServiceHost {
 public:
  WindowsHost() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~WindowsHost() override { CloseHandle(event_); }
  WindowsHost(const WindowsHost&) = delete;
  WindowsHost& operator=(const WindowsHost&) = delete;

  Wakeup wait(Ms timeout) override {
    const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, 60'000);
    WaitForSingleObject(event_, static_cast<DWORD>(ms));
    Wakeup woken;
    woken.stop = stop_.load();
    woken.reload = reload_.exchange(false);
    return woken;
  }
  void wake() override { SetEvent(event_); }

  void request_stop() {
    stop_ = true;
    wake();
  }
  void request_reload() {
    reload_ = true;
    wake();
  }

 private:
  HANDLE event_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reload_{false};
};

// ---- In a console ------------------------------------------------------------------

WindowsHost* g_console_host = nullptr;
HANDLE g_console_done = nullptr;

BOOL WINAPI console_control(DWORD kind) {
  g_console_host->request_stop();
  // After a close, log-off or shutdown the process ends when this returns: give the
  // loop its time for a clean stop first.
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) WaitForSingleObject(g_console_done, kStopHintMs);
  return TRUE;
}

int run_in_console(const Options& options) {
  // A console's user watches the log there.
  PlatformLog log(true);
  WindowsHost host;
  g_console_host = &host;
  g_console_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(console_control, TRUE);
  const int code = run_service(options, log, host);
  SetEvent(g_console_done);
  return code;
}

// ---- As the service ------------------------------------------------------------------

class ServiceControl final : public WindowsHost {
 public:
  explicit ServiceControl(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  void report(DWORD state, DWORD wait_hint_ms = 0, int exit_code = 0) {
    const std::lock_guard lock(mutex_);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE : 0;
    status_.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending ? ++checkpoint_ : 0;
    status_.dwWaitHint = wait_hint_ms;
    SetServiceStatus(handle_, &status_);
  }

  void ready() override { report(SERVICE_RUNNING); }
  void stopping() override { report(SERVICE_STOP_PENDING, kStopHintMs); }

 private:
  SERVICE_STATUS_HANDLE handle_;
  std::mutex mutex_;
  SERVICE_STATUS status_{};
  DWORD checkpoint_ = 0;
};

Options g_options;  // the command line the service manager started the program with
ServiceControl* g_service = nullptr;

DWORD WINAPI service_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      g_service->report(SERVICE_STOP_PENDING, kStopHintMs);
      g_service->request_stop();
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      g_service->request_reload();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, wchar_t**) {
  // The service manager does not wait for the program's own stop: the handler only
  // raises the flag, and the loop reports each step itself.
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kServiceName, service_control, nullptr);
  if (handle == nullptr) return;
  ServiceControl service(handle);
  g_service = &service;
  service.report(SERVICE_START_PENDING, kStartHintMs);
  PlatformLog log(g_options.verbose);
  const int code = run_service(g_options, log, service);
  if (code != 0) {
    log.write(Severity::kError, "the service stops with exit code " + std::to_string(code) +
                                    (code == kExitConfig ? " (configuration refused)" : ""));
  }
  service.report(SERVICE_STOPPED, 0, code);
}

int run_as_service(const Options& options) {
  g_options = options;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  const DWORD error = GetLastError();
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fprintf(stderr,
                 "quarneld: the service manager did not start this program; run it with --console "
                 "in a console, or add the service with `quarneld install`\n%s",
                 kUsage);
    return kExitUsage;
  }
  std::fprintf(stderr, "quarneld: cannot reach the service manager: %s\n", win32::error_text(error).c_str());
  return 1;
}

// ---- install / uninstall -------------------------------------------------------------

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

int fail(const std::string& what, DWORD error) {
  std::fprintf(stderr, "quarneld: %s: %s%s\n", what.c_str(), win32::error_text(error).c_str(),
               error == ERROR_ACCESS_DENIED ? " (run it as an administrator)" : "");
  return 1;
}

// The event log finds the text of the service's events in quarneld.exe's message table.
void register_event_source(const std::filesystem::path& program) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    std::fprintf(stderr, "quarneld: cannot register the event source; events show without their text\n");
    return;
  }
  const std::wstring file = program.wstring();
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                 static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
}

// The service's folder under ProgramData (its default configuration and store),
// made with rights of its own before anything is put in it: what ProgramData passes on
// lets every user add files to the folders made in it. An existing folder is left as
// it is, for the checks to judge.
int make_service_folder() {
  const std::filesystem::path folder = default_config_file().parent_path();
  if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
  // The Administrators own it; they and SYSTEM alone may use it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                            SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr)) {
    return fail("cannot make the rights of " + win32::utf8(folder.wstring()), GetLastError());
  }
  const bool made = CreateDirectoryW(folder.c_str(), &sa) != FALSE;
  const DWORD error = GetLastError();
  LocalFree(sa.lpSecurityDescriptor);
  if (!made) return fail("cannot create the folder " + win32::utf8(folder.wstring()), error);
  std::printf("created the folder %s (SYSTEM and the Administrators only)\n", win32::utf8(folder.wstring()).c_str());
  return 0;
}

int install(const std::vector<std::string>& args) {
  Options options;
  options.config = default_config_file();
  if (args.size() == 2 && args[0] == "--config") {
    options.config = std::filesystem::absolute(std::filesystem::path(std::u8string(args[1].begin(), args[1].end())));
    options.config_given = true;
  } else if (!args.empty()) {
    std::fprintf(stderr, "quarneld: install takes --config FILE or nothing\n%s", kUsage);
    return kExitUsage;
  }
  if (const int code = make_service_folder(); code != 0) return code;
  // A service that would refuse its configuration, or the files it runs on, at every
  // start is not installed.
  if (check_config(options) != 0) return kExitConfig;

  const std::filesystem::path program = program_file();
  // Quoted, so that a folder with a blank in its name cannot be read as a shorter
  // program path followed by arguments.
  std::wstring command = L"\"" + program.wstring() + L"\"";
  if (options.config_given) command += L" --config " + win32::quote_argument(options.config.wstring());

  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return fail("cannot open the service manager", GetLastError());
  ServiceHandle service(CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_EXISTS) {
      std::fprintf(stderr, "quarneld: the service is installed already; `quarneld uninstall` first\n");
      return 1;
    }
    return fail("cannot add the service", error);
  }
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
  // A service that ends without saying so (a crash), or stops with an exit code of its
  // own, is started again: soon, then once a minute. So a start that failed (the store's
  // folder refused, a refused configuration) is tried again and comes back by itself
  // once the cause is gone; the delays bound a configuration refused at every start to
  // one try and its lines in the event log a minute.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5'000}, {SC_ACTION_RESTART, 60'000}};
  SERVICE_FAILURE_ACTIONSW failure{24 * 3600, nullptr, nullptr, 2, actions};
  SERVICE_FAILURE_ACTIONS_FLAG on_exit_codes{TRUE};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
      !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_exit_codes)) {
    std::fprintf(stderr, "quarneld: the service was added, but not its restarts: %s\n",
                 win32::error_text(GetLastError()).c_str());
  }
  register_event_source(program);
  std::printf("installed the service quarneld: %s\n", win32::utf8(command).c_str());
  return 0;
}

int uninstall(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "quarneld: uninstall takes no arguments\n%s", kUsage);
    return kExitUsage;
  }
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return fail("cannot open the service manager", GetLastError());
  ServiceHandle service(OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      std::fprintf(stderr, "quarneld: the service is not installed\n");
      return 1;
    }
    return fail("cannot open the service", error);
  }
  SERVICE_STATUS status{};
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopHintMs * 2);
    while (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < give_up) {
      Sleep(100);
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
      std::fprintf(stderr, "quarneld: the service did not stop in time; it is removed once it has stopped\n");
    }
  }
  if (!DeleteService(service.get())) return fail("cannot remove the service", GetLastError());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  std::printf("removed the service quarneld\n");
  return 0;
}


}  // namespace
}  // namespace quarneld

// The C runtime's wide arguments (-municode), in UTF-8.
int wmain(int argc, wchar_t** argv) {
  using namespace quarneld;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win32::utf8(argv[i]));
  if (!args.empty() && (args[0] == "install" || args[0] == "uninstall")) {
    const bool adding = args[0] == "install";
    args.erase(args.begin());
    return adding ? install(args) : uninstall(args);
  }
  const auto options = parse_options(args, default_config_file(), {"--console"}, kUsage);
  if (!options) return kExitUsage;
  if (options->check) return check_config(*options);
  if (!options->flags.empty()) return run_in_console(*options);
  return run_as_service(*options);
}
