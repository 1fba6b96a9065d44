// quarneld as a Windows service: installed with `quarneld install`, started, reloaded
// and stopped through the service manager, refused when its configuration is bad,
// and uninstalled. The service manager starts it with an environment of its own,
// not the test's: so it works on the kit's default virtual board and locks, and this
// program uses those too.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dynamic_library.hpp"
#include "object_rights.hpp"
#include "quarneld/local_client.hpp"
#include "process.hpp"
#include "virtual_board.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr wchar_t kService[] = L"quarneld";
constexpr int kWatchdogRunning = 0x10;  // register 0xEE5

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The rights each account has on `path` by its access list's grants.
std::vector<std::pair<std::wstring, ACCESS_MASK>> grants(const fs::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  auto aces = allowed_aces(h);
  CloseHandle(h);
  return aces;
}

ACCESS_MASK granted_to(const fs::path& path, const std::wstring& sid) {
  ACCESS_MASK mask = 0;
  for (const auto& [who, rights] : grants(path)) {
    if (who == sid) mask |= rights;
  }
  return mask;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() { close(); }
  // The service manager removes a deleted service once its last handle is closed.
  void close() {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = nullptr;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class QuarneldService : public testing::Test {
 protected:
  // Before anything here touches the board: the default board and locks, the
  // service's.
  static void SetUpTestSuite() {
    _putenv_s("QUARNEL_VBOARD_FILE", "");
    _putenv_s("QUARNEL_LOCK_SCOPE", "");
  }

  void SetUp() override {
    const std::string tag = std::to_string(std::random_device{}());
    dir_ = fs::temp_directory_path() / ("quarneld-service-test-" + tag);
    endpoint_ = R"(\\.\pipe\quarneld-service-test-)" + tag;
    fs::create_directories(dir_);
    run_process(quarneld(), {"uninstall"});  // one left by an interrupted run
    board_.VBoard_Reset();
    board_.VBoard_SetIgnition(1);
  }

  void TearDown() override {
    run_process(quarneld(), {"uninstall"});
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static fs::path quarneld() { return program_folder() / program_file("quarneld"); }
  fs::path config_file() const { return dir_ / "quarneld.toml"; }
  fs::path record() const { return dir_ / "shutdowns.txt"; }

  void write_config(const std::string& ignition, const std::string& extra = "") {
    const auto standin = program_folder() / program_file("shutdown_standin");
    std::ofstream out(config_file());
    out << "[board]\npoll_interval = \"50ms\"\nvoltage_interval = \"1s\"\n"
        << "[ignition]\nstartup_grace = \"0s\"\nshutdown_duration = \"1s\"\n" << ignition << "\n"
        << "[watchdog]\nenabled = true\ntimeout = \"4s\"\n"
        << "[events]\nstore = " << json(dir_ / "events.db").dump() << "\n"
        << "[interface]\npipe = " << json(endpoint_).dump() << "\n"
        << "[shutdown]\naction = \"command\"\ncommand = [" << json(standin).dump() << ", "
        << json(record()).dump() << "]\n"
        << extra;
  }

  json ask(const json& request) { return quarneld::LocalClient(endpoint_).request(request); }
  json status() { return ask({{"op", "status"}}).at("status"); }
  bool answers() {
    try {
      return ask({{"op", "status"}}).value("ok", false);
    } catch (const std::exception&) {
      return false;
    }
  }

  ProcessResult quarnelctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--endpoint", endpoint_});
    return run_process(program_folder() / program_file("quarnelctl"), args);
  }

  std::vector<std::string> shutdowns() const {
    std::ifstream in(record());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  SERVICE_STATUS_PROCESS state(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed);
    return s;
  }
  bool reaches(SC_HANDLE service, DWORD wanted) {
    return eventually([&] { return state(service).dwCurrentState == wanted; });
  }

  VirtualBoard board_;
  fs::path dir_;
  std::string endpoint_;
};

// What an operator does: install with a configuration, start, see the countdown after
// the ignition goes off, change the delay and have the service reload it, see the
// shutdown, stop; and a bad configuration stops the service with its own exit code.
TEST_F(QuarneldService, InstalledStartedReloadedAndStoppedThroughTheServiceManager) {
  write_config("shutdown_delay = \"30s\"");
  const auto installed = run_process(quarneld(), {"install", "--config", config_file().string()});
  ASSERT_EQ(installed.code, 0) << installed.err;
  const auto again = run_process(quarneld(), {"install", "--config", config_file().string()});
  EXPECT_NE(again.code, 0) << again.out;
  EXPECT_TRUE(contains(again.err, "installed already")) << again.out << again.err;

  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(OpenServiceW(manager.get(), kService, SERVICE_ALL_ACCESS));
  ASSERT_NE(service.get(), nullptr);
  {
    // Started with the system, with this program and this file, each quoted: a
    // folder with a blank in its name could otherwise start another program.
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed));
    const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    const std::wstring command = config->lpBinaryPathName;
    EXPECT_EQ(command.rfind(L"\"" + quarneld().wstring() + L"\" --config ", 0), 0u)
        << testing::PrintToString(command);
    EXPECT_NE(command.find(config_file().wstring()), std::wstring::npos) << testing::PrintToString(command);
  }

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(reaches(service.get(), SERVICE_RUNNING));
  ASSERT_TRUE(eventually([&] { return answers(); }));
  ASSERT_EQ(status().at("board").at("ignition"), true) << "the service works on another board than this test";
  EXPECT_NE(board_.VBoard_GetRegister(0xEE5) & kWatchdogRunning, 0) << "the board's watchdog runs";

  board_.VBoard_SetIgnition(0);
  ASSERT_TRUE(eventually([&] { return !status().at("countdown").is_null(); }));
  const auto shown = quarnelctl({"service", "status"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "shutdown in")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "ignition off")) << shown.out;
  const auto events = quarnelctl({"events"});
  EXPECT_TRUE(contains(events.out, "ignition-off")) << events.out;
  EXPECT_EQ(status().at("countdown").at("delay_ms"), 30'000);

  // "Parameters changed": the shorter delay applies to the countdown under way.
  write_config("shutdown_delay = \"1500ms\"");
  SERVICE_STATUS ignored{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_PARAMCHANGE, &ignored)) << GetLastError();
  ASSERT_TRUE(eventually([&] { return !shutdowns().empty(); }));
  EXPECT_EQ(shutdowns(), std::vector<std::string>{"reason=ignition off"});

  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) << GetLastError();
  ASSERT_TRUE(reaches(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(state(service.get()).dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(board_.VBoard_GetRegister(0xEE5) & kWatchdogRunning, 0) << "a clean stop disables the watchdog";
  EXPECT_THROW(ask({{"op", "status"}}), std::runtime_error);

  // A file the service cannot take: it stops at once, with the exit code of a refused
  // configuration as its own.
  write_config("shutdown_delay = \"25h\"");
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr) || GetLastError() == ERROR_SERVICE_SPECIFIC_ERROR)
      << GetLastError();
  ASSERT_TRUE(reaches(service.get(), SERVICE_STOPPED));
  const SERVICE_STATUS_PROCESS refused = state(service.get());
  EXPECT_EQ(refused.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(refused.dwServiceSpecificExitCode, 78u);

  service.close();
  const auto removed = run_process(quarneld(), {"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  ScHandle gone(OpenServiceW(manager.get(), kService, SERVICE_QUERY_STATUS));
  EXPECT_EQ(gone.get(), nullptr);
}

// Started by hand, the program says how it is meant to be run instead of waiting.
TEST_F(QuarneldService, OutsideTheServiceManagerItSaysHowToRunIt) {
  const auto r = run_process(quarneld(), {}, 20s);
  EXPECT_EQ(r.code, 64);
  EXPECT_TRUE(contains(r.err, "--console")) << r.err;
  EXPECT_TRUE(contains(r.err, "quarneld install")) << r.err;
}

// An installation that would fail at every start is refused up front.
TEST_F(QuarneldService, InstallRefusesABadConfiguration) {
  write_config("shutdown_delay = \"25h\"");
  const auto r = run_process(quarneld(), {"install", "--config", config_file().string()});
  EXPECT_EQ(r.code, 78);
  EXPECT_TRUE(contains(r.err, "[ignition] shutdown_delay")) << r.err;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(OpenServiceW(manager.get(), kService, SERVICE_QUERY_STATUS));
  EXPECT_EQ(service.get(), nullptr);
}

constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;

// A configuration that everyone may write would give anyone the shutdown command the
// service runs as SYSTEM: --check and install refuse it, naming the file, who may
// change it and how to mend that. (Wine keeps the rights as the file's Unix mode:
// Everyone's grant reads back as set.)
TEST_F(QuarneldService, AConfigurationOthersMayChangeIsRefused) {
  write_config("shutdown_delay = \"30s\"");
  const auto good = run_process(quarneld(), {"--check", "--config", config_file().string()});
  EXPECT_EQ(good.code, 0) << good.err;
  ASSERT_TRUE(set_file_rights(config_file(), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;WD)"));
  ASSERT_NE(granted_to(config_file(), L"S-1-1-0") & FILE_WRITE_DATA, 0u);
  const std::string said = "the configuration " + config_file().string() + ": Everyone may change it (write";
  const auto checked = run_process(quarneld(), {"--check", "--config", config_file().string()});
  EXPECT_EQ(checked.code, 78);
  EXPECT_TRUE(contains(checked.err, said)) << checked.err;
  EXPECT_TRUE(contains(checked.err, "icacls \"" + config_file().string() + "\"")) << checked.err;
  const auto installed = run_process(quarneld(), {"install", "--config", config_file().string()});
  EXPECT_EQ(installed.code, 78);
  EXPECT_TRUE(contains(installed.err, said)) << installed.err;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(OpenServiceW(manager.get(), kService, SERVICE_QUERY_STATUS));
  EXPECT_EQ(service.get(), nullptr);
}

// The program's folder is trusted as its configuration is: a copy of the program in a
// folder others may write to refuses to run.
TEST_F(QuarneldService, AProgramInAFolderOthersMayChangeRefusesToRun) {
  write_config("shutdown_delay = \"30s\"");
  const fs::path folder = dir_ / "program";
  fs::create_directories(folder);
  fs::copy_file(quarneld(), folder / quarneld().filename());
  const auto copied = run_process(folder / quarneld().filename(), {"--check", "--config", config_file().string()});
  EXPECT_EQ(copied.code, 0) << copied.err;
  ASSERT_TRUE(set_file_rights(folder, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)"));
  const auto r = run_process(folder / quarneld().filename(), {"--check", "--config", config_file().string()});
  EXPECT_EQ(r.code, 78);
  EXPECT_TRUE(contains(r.err, "the program's folder " + folder.string() + ": Everyone may change it (add files"))
      << r.err;
}

// install makes the service's folder under ProgramData with rights for SYSTEM and the
// Administrators only (under wine: this account, which owns it), and refuses one that
// others may change.
TEST_F(QuarneldService, InstallMakesTheServicesFolderPrivateAndRefusesOneOthersMayChange) {
  const fs::path folder = fs::path(_wgetenv(L"ProgramData")) / L"quarneld";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  write_config("shutdown_delay = \"30s\"");
  const auto installed = run_process(quarneld(), {"install", "--config", config_file().string()});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_TRUE(contains(installed.out, "created the folder " + folder.string())) << installed.out;
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(granted_to(folder, L"S-1-5-18") & FILE_ALL_ACCESS, FILE_ALL_ACCESS);
  EXPECT_EQ(granted_to(folder, L"S-1-1-0"), 0u);
  EXPECT_EQ(granted_to(folder, L"S-1-5-32-545"), 0u);
  ASSERT_EQ(run_process(quarneld(), {"uninstall"}).code, 0);

  // The defaults keep the store in that folder: one that everyone may write is refused.
  ASSERT_TRUE(set_file_rights(folder, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)"));
  ASSERT_NE(granted_to(folder, L"S-1-1-0") & kChanges, 0u);
  const auto refused = run_process(quarneld(), {"install"});
  EXPECT_EQ(refused.code, 78);
  EXPECT_TRUE(contains(refused.err, "folder " + folder.string() + ": Everyone may change it")) << refused.err;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quarnel::test
