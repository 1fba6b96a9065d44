#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
  static constexpr std::uint64_t kLogindAnswerUsec = 10'000'000;

  // Not stopped early: logind answers, or the call gives up, within kLogindAnswerUsec.
  ShutdownOutcome run(std::string_view, std::string& error, std::stop_token) override {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
      error = std::string("cannot reach the system bus for logind: ") + std::strerror(-r);
      return ShutdownOutcome::kFailed;
    }
    sd_bus_error call_error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "PowerOff");
    if (r >= 0) r = sd_bus_message_append(call, "b", 0);
    // An answer is waited for 10 s, not the bus's default (25 s): a stop of the service
    // waits for it.
    if (r >= 0) r = sd_bus_call(bus, call, kLogindAnswerUsec, &call_error, nullptr);
    sd_bus_message_unref(call);
    if (r < 0) {
      error = std::string("logind refused to power off: ") +
              (call_error.message != nullptr ? call_error.message : std::strerror(-r));
    }
    sd_bus_error_free(&call_error);
    sd_bus_flush_close_unref(bus);
    return r >= 0 ? ShutdownOutcome::kStarted : ShutdownOutcome::kFailed;
  }
};

// Starts a program as a fresh one: no signal blocked and every signal's action the
// default (the service blocks SIGTERM, SIGINT and SIGHUP for its own loop, and a
// command that inherited that would not stop when the system's shutdown asks it to),
// and only descriptors 0-2 open (nothing of the service's, such as the broker's
// socket, is handed on). 0 or the error number.
int spawn_clean(pid_t& pid, const char* program, char* const* argv, char* const* envp) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int r = posix_spawnattr_init(&attributes);
  if (r != 0) return r;
  r = posix_spawn_file_actions_init(&actions);
  if (r != 0) {
    posix_spawnattr_destroy(&attributes);
    return r;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  r = posix_spawnattr_setsigmask(&attributes, &none);
  if (r == 0) r = posix_spawnattr_setsigdefault(&attributes, &all);
  if (r == 0) r = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (r == 0) r = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (r == 0) r = posix_spawn(&pid, program, &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return r;
}

// A configured command, started directly with its arguments as given (no shell, so
// nothing in them is interpreted). It learns the reason from QUARNELD_SHUTDOWN_REASON.
// It is waited for as long as it runs: its exit code tells whether the shutdown is
// on its way.
class CommandRunner final : public ShutdownRunner {
 public:
  explicit CommandRunner(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  ShutdownOutcome run(std::string_view reason, std::string& error, std::stop_token stop) override {
    if (argv_.empty()) {
      error = "no shutdown command configured";
      return ShutdownOutcome::kFailed;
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
    const int r = spawn_clean(pid, args[0], args.data(), env.data());
    if (r != 0) {
      error = "cannot start " + argv_[0] + ": " + std::strerror(r);
      return ShutdownOutcome::kFailed;
    }
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) {
        error = "lost the shutdown command " + argv_[0] + ": " + std::strerror(errno);
        return ShutdownOutcome::kFailed;
      }
      if (stop.stop_requested()) {
        reap_later(pid);
        return ShutdownOutcome::kLeftRunning;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ShutdownOutcome::kStarted;
    error = argv_[0] + (WIFEXITED(status)
                            ? " ended with exit code " + std::to_string(WEXITSTATUS(status))
                            : " was ended by signal " + std::to_string(WTERMSIG(status)));
    return ShutdownOutcome::kFailed;
  }

 private:
  // How soon an exit, or a stop of the service, is noticed.
  static constexpr std::chrono::milliseconds kPollStep{20};

  // A command left running is waited for on a thread of its own, so it leaves no
  // zombie behind.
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
