// quarneld on Linux: a systemd service (Type=notify, with systemd's watchdog), or a
// program in the foreground. Signals: SIGTERM/SIGINT stop it cleanly, SIGHUP reloads
// the configuration.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>

#include "service_main.hpp"
#include "system_log.hpp"

namespace quarneld {
namespace {

constexpr const char* kDefaultConfig = "/etc/quarnel/quarneld.toml";

constexpr const char* kUsage =
    "usage: quarneld [--config FILE] [--check] [--verbose]\n"
    "  --config FILE  the configuration (default /etc/quarnel/quarneld.toml; without\n"
    "                 that file the defaults apply)\n"
    "  --check        check the configuration, print what is wrong, and exit\n"
    "  --verbose      also write every log line to standard error\n";

void notify(const char* text) { sd_notify(0, text); }

// The loop waits in poll() on a signal descriptor and an event descriptor that
// wake() writes; it pings systemd's watchdog itself, so a loop that hangs stops the
// pings and systemd restarts the service.
class PosixHost final : public ServiceHost {
 public:
  PosixHost(int signal_fd, int wake_fd, SystemLog& log) : signal_fd_(signal_fd), wake_fd_(wake_fd), log_(log) {
    std::uint64_t usec = 0;
    systemd_watchdog_ = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
    ping_every_ = std::chrono::microseconds(usec / 2);
    next_ping_ = std::chrono::steady_clock::now();
  }

  Wakeup wait(Ms timeout) override {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    if (systemd_watchdog_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_ping_) {
        notify("WATCHDOG=1");
        next_ping_ = now + ping_every_;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(next_ping_ - now));
    }
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
    Wakeup woken;
    if (poll(fds, 2, ms) < 0 && errno != EINTR) {
      log_.write(Severity::kError, std::string("service loop failed: ") + std::strerror(errno));
      woken.stop = true;
      return woken;
    }
    signalfd_siginfo info{};
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        woken.reload = true;
      } else {
        woken.stop = true;
      }
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read(wake_fd_, &count, sizeof count);
    return woken;
  }

  void wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void ready() override { notify("READY=1\nSTATUS=watching the board"); }
  void reloading() override { notify("RELOADING=1"); }
  void reloaded() override { notify("READY=1"); }
  void stopping() override { notify("STOPPING=1"); }

 private:
  int signal_fd_;
  int wake_fd_;
  bool systemd_watchdog_ = false;
  std::chrono::microseconds ping_every_{0};
  std::chrono::steady_clock::time_point next_ping_;
  SystemLog& log_;
};

int run(const Options& options) {
  PlatformLog log(options.verbose);
  // Signals arrive through a descriptor; blocked before any thread starts, so every
  // thread inherits the mask and none of them takes a signal meant for the loop.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd < 0 || wake_fd < 0) {
    log.write(Severity::kError, std::string("cannot set up the service loop: ") + std::strerror(errno));
    return 1;
  }
  PosixHost host(signal_fd, wake_fd, log);
  return run_service(options, log, host);
}

}  // namespace
}  // namespace quarneld

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto options = quarneld::parse_options(args, quarneld::kDefaultConfig, {}, quarneld::kUsage);
  if (!options) return quarneld::kExitUsage;
  if (options->check) return quarneld::check_config(*options);
  return quarneld::run(*options);
}
