#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "shutdown_action.hpp"

extern char** environ;

namespace quarneld {

namespace {

// logind powers the computer off the way `systemctl poweroff` does: services are
// stopped in order, file systems unmounted. Not interactive: the service asks no one.
class LogindPowerOff final : public ShutdownRunner {
 public:
  bool run(std::string_view, std::string& error) override {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
      error = std::string("cannot reach the system bus for logind: ") + std::strerror(-r);
      return false;
    }
    sd_bus_error call_error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "PowerOff", &call_error, nullptr,
                           "b", 0);
    if (r < 0) {
      error = std::string("logind refused to power off: ") +
              (call_error.message != nullptr ? call_error.message : std::strerror(-r));
    }
    sd_bus_error_free(&call_error);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }
};

// A configured command, started directly with its arguments as given (no shell, so
// nothing in them is interpreted). It learns the reason from QUARNELD_SHUTDOWN_REASON.
// A command that is still running after a while is taken as started: a shutdown
// command may well not return before the system goes down.
class CommandRunner final : public ShutdownRunner {
 public:
  explicit CommandRunner(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  bool run(std::string_view reason, std::string& error) override {
    if (argv_.empty()) {
      error = "no shutdown command configured";
      return false;
    }
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> env_text;
    const std::string key = "QUARNELD_SHUTDOWN_REASON=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, key.c_str(), key.size()) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back(key + std::string(reason));
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    pid_t pid = 0;
    const int r = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data());
    if (r != 0) {
      error = "cannot start " + argv_[0] + ": " + std::strerror(r);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) {
        error = "lost the shutdown command " + argv_[0] + ": " + std::strerror(errno);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        reap_later(pid);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    error = argv_[0] + (WIFEXITED(status)
                            ? " ended with exit code " + std::to_string(WEXITSTATUS(status))
                            : " was ended by signal " + std::to_string(WTERMSIG(status)));
    return false;
  }

 private:
  static constexpr std::chrono::seconds kWait{10};

  // A command still running when the service moves on is waited for on a thread of
  // its own, so it leaves no zombie behind.
  static void reap_later(pid_t pid) {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  std::vector<std::string> argv_;
};

}  // namespace

std::unique_ptr<ShutdownRunner> make_command_runner(std::vector<std::string> argv) {
  return std::make_unique<CommandRunner>(std::move(argv));
}

std::unique_ptr<ShutdownRunner> make_system_power_off() { return std::make_unique<LogindPowerOff>(); }

}  // namespace quarneld
