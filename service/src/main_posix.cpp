// quarneld on Linux: a systemd service (Type=notify, with systemd's watchdog), or a
// program in the foreground. Signals: SIGTERM/SIGINT stop it cleanly, SIGHUP reloads
// the configuration.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <systemd/sd-daemon.h>

#include "config.hpp"
#include "event_store.hpp"
#include "kit_board.hpp"
#include "local_interface.hpp"
#include "shutdown_action.hpp"
#include "supervisor.hpp"
#include "system_log.hpp"

namespace quarneld {
namespace {

constexpr int kExitUsage = 64;
constexpr int kExitConfig = 78;  // EX_CONFIG: systemd does not restart on it in a loop
constexpr const char* kDefaultConfig = "/etc/quarnel/quarneld.toml";

constexpr const char* kUsage =
    "usage: quarneld [--config FILE] [--check] [--verbose]\n"
    "  --config FILE  the configuration (default /etc/quarnel/quarneld.toml; without\n"
    "                 that file the defaults apply)\n"
    "  --check        check the configuration, print what is wrong, and exit\n"
    "  --verbose      also write every log line to standard error\n";

struct Options {
  std::filesystem::path config = kDefaultConfig;
  bool config_given = false;
  bool check = false;
  bool verbose = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      o.config = argv[++i];
      o.config_given = true;
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "quarneld: unknown argument '%s'\n%s", argv[i], kUsage);
      return std::nullopt;
    }
  }
  return o;
}

// The configuration, or nothing after every error has been told. Without a file at
// the default place the defaults apply; a file named on the command line must exist.
std::optional<Config> read_config(const Options& o, SystemLog& log) {
  if (!o.config_given && !std::filesystem::exists(o.config)) {
    log.write(Severity::kNotice, "no configuration at " + o.config.string() + ": using the defaults");
    return default_config();
  }
  ConfigResult r = load_config(o.config);
  for (const auto& e : r.errors) log.write(Severity::kError, o.config.string() + ": " + e);
  if (!r.config) {
    log.write(Severity::kError, "configuration refused: " + std::to_string(r.errors.size()) +
                                    " error(s) in " + o.config.string());
  }
  return r.config;
}

// For --check: the findings go to the terminal only, not to the system log.
class TerminalLog final : public SystemLog {
 public:
  void write(Severity, std::string_view message) override {
    std::fprintf(stderr, "quarneld: %.*s\n", static_cast<int>(message.size()), message.data());
  }
};

void notify(const std::string& text) { sd_notify(0, text.c_str()); }

// The interface's front: everything goes to the supervisor but a reload, which the
// service loop performs (it owns the configuration file and the endpoint); the
// caller gets the outcome.
class Front final : public RequestHandler {
 public:
  Front(Supervisor& supervisor, int wake_fd) : supervisor_(supervisor), wake_fd_(wake_fd) {}

  nlohmann::json handle(const nlohmann::json& request, const Peer& peer) override {
    if (!request.is_object() || request.value("op", "") != "reload" || !peer.privileged) {
      return supervisor_.handle(request, peer);
    }
    std::future<std::string> outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = pending_.emplace_back().get_future();
    }
    wake();
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return {{"ok", false}, {"error", "quarneld did not finish the reload within 30 s"}};
    }
    const std::string error = outcome.get();
    if (!error.empty()) return {{"ok", false}, {"error", error}};
    return {{"ok", true}};
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }

  // Reload requests waiting for the loop.
  std::deque<std::promise<std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
  }

 private:
  Supervisor& supervisor_;
  int wake_fd_;
  std::mutex mutex_;
  std::deque<std::promise<std::string>> pending_;
};

class Service {
 public:
  explicit Service(Options options) : options_(std::move(options)), log_(options_.verbose) {}

  int run() {
    // Signals arrive through a descriptor; blocked before any thread starts, so
    // every thread inherits the mask and none of them takes a signal meant for the loop.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd < 0 || wake_fd < 0) {
      log_.write(Severity::kError, std::string("cannot set up the service loop: ") + std::strerror(errno));
      return 1;
    }

    std::optional<Config> config = read_config(options_, log_);
    if (!config) return kExitConfig;
    config->source = options_.config;

    try {
      EventStore store(config->events.store, config->events.max_events);
      KitBoard board;
      auto runner = make_shutdown_runner(config->shutdown);
      SystemClock clock;
      Supervisor supervisor(*config, board, store, clock, *runner, log_);
      Front front(supervisor, wake_fd);
      supervisor.set_wake([&front] { front.wake(); });
      try {
        supervisor.start();
      } catch (const ConfigRefused& e) {
        log_.write(Severity::kError, std::string("configuration refused: ") + e.what());
        return kExitConfig;
      }
      LocalServer server(config->interface.endpoint, config->interface.group, front);
      notify("READY=1\nSTATUS=watching the board");
      log_.write(Severity::kInfo, "listening on " + config->interface.endpoint);

      std::uint64_t watchdog_usec = 0;
      const bool systemd_watchdog = sd_watchdog_enabled(0, &watchdog_usec) > 0 && watchdog_usec > 0;
      const auto ping_every = std::chrono::microseconds(watchdog_usec / 2);
      auto next_ping = std::chrono::steady_clock::now();

      for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(supervisor.run_due());
        if (systemd_watchdog) {
          // The loop itself pings: a loop that hangs stops the pings and systemd
          // restarts the service.
          const auto now = std::chrono::steady_clock::now();
          if (now >= next_ping) {
            notify("WATCHDOG=1");
            next_ping = now + ping_every;
          }
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(next_ping - now));
        }
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
          log_.write(Severity::kError, std::string("service loop failed: ") + std::strerror(errno));
          break;
        }
        bool stop = false, reload = false;
        signalfd_siginfo info{};
        while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (info.ssi_signo == SIGHUP) {
            reload = true;
          } else {
            stop = true;
          }
        }
        std::uint64_t count = 0;
        [[maybe_unused]] const auto drained = ::read(wake_fd, &count, sizeof count);
        auto requests = front.take();
        if (reload || !requests.empty()) {
          const std::string outcome = reload_config(*config, supervisor, server);
          for (auto& r : requests) r.set_value(outcome);
        }
        if (stop) break;
      }
      notify("STOPPING=1");
      supervisor.stop();
      log_.write(Severity::kInfo, "stopped");
      return 0;
    } catch (const std::exception& e) {
      log_.write(Severity::kError, e.what());
      return 1;
    }
  }

 private:
  // Reads the file again and applies it whole, or keeps the running configuration
  // and tells why. The endpoint and the store stay as they were until a restart.
  std::string reload_config(Config& running, Supervisor& supervisor, LocalServer& server) {
    notify("RELOADING=1");
    log_.write(Severity::kInfo, "reloading " + options_.config.string());
    std::string outcome;
    std::optional<Config> fresh = read_config(options_, log_);
    if (!fresh) {
      outcome = "configuration refused: " + options_.config.string() +
                " has errors (see the service's log); the running configuration stays";
    } else {
      fresh->source = options_.config;
      if (fresh->interface.endpoint != running.interface.endpoint ||
          fresh->events.store != running.events.store) {
        log_.write(Severity::kNotice,
                   "[interface] socket and [events] store change at the next start only");
        fresh->interface.endpoint = running.interface.endpoint;
        fresh->events.store = running.events.store;
      }
      try {
        supervisor.reload(*fresh);
        server.set_group(fresh->interface.group);
        running = *fresh;
        log_.write(Severity::kInfo, "configuration reloaded");
      } catch (const ConfigRefused& e) {
        outcome = std::string("configuration refused: ") + e.what();
        log_.write(Severity::kError, outcome);
      }
    }
    notify("READY=1");
    return outcome;
  }

  Options options_;
  PlatformLog log_;
};

}  // namespace
}  // namespace quarneld

int main(int argc, char** argv) {
  auto options = quarneld::parse_options(argc, argv);
  if (!options) return quarneld::kExitUsage;
  if (options->check) {
    quarneld::TerminalLog log;
    const auto config = quarneld::read_config(*options, log);
    if (!config) return quarneld::kExitConfig;
    std::printf("%s: configuration OK\n", options->config.string().c_str());
    return 0;
  }
  return quarneld::Service(std::move(*options)).run();
}
