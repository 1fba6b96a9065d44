#include "service_main.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "event_store.hpp"
#include "events.hpp"
#include "fleet_of_build.hpp"
#include "kept_interface.hpp"
#include "kit_board.hpp"
#include "local_interface.hpp"
#include "path_text.hpp"
#include "quarneld/endpoint.hpp"
#include "quarneld/protocol.hpp"
#include "requests.hpp"
#include "shutdown_action.hpp"
#include "socket_folder.hpp"
#include "store_opening.hpp"
#include "supervisor.hpp"
#include "trusted_places.hpp"

namespace quarneld {

namespace {

// A command-line argument (UTF-8 on Windows, where the program converts its wide
// arguments; the system's bytes elsewhere) as a path.
std::filesystem::path path_argument(const std::string& text) {
#if defined(_WIN32)
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return text;
#endif
}

// For --check: the findings go to the terminal only, not to the system log.
class TerminalLog final : public SystemLog {
 public:
  void write(Severity, std::string_view message) override {
    std::fprintf(stderr, "quarneld: %.*s\n", static_cast<int>(message.size()), message.data());
  }
};

// Reloads asked for over the local interface, waiting for the service loop, which
// performs them (it owns the configuration file and the endpoint); each caller gets
// the outcome.
class ReloadRequests {
 public:
  explicit ReloadRequests(ServiceHost& host) : host_(host) {}

  // From the interface's thread: empty when reloaded, else why not.
  std::string ask() {
    std::future<std::string> outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = pending_.emplace_back().get_future();
    }
    host_.wake();
    if (outcome.wait_for(protocol::kReloadWithin) != std::future_status::ready) {
      return "quarneld did not finish the reload within " + std::to_string(protocol::kReloadWithin.count()) + " s";
    }
    return outcome.get();
  }

  // For the loop: the reloads waiting.
  std::deque<std::promise<std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
  }

 private:
  ServiceHost& host_;
  std::mutex mutex_;
  std::deque<std::promise<std::string>> pending_;
};

// Reads the file again and applies it whole, or keeps the running configuration and
// tells why. The endpoint and the store stay as they were until a restart.
std::string reload_config(const Options& options, Config& running, Supervisor& supervisor,
                          KeptInterface& server, SystemLog& log) {
  log.write(Severity::kInfo, "reloading " + options.config.string());
  std::optional<Config> fresh = read_config(options, log);
  if (!fresh) {
    return "configuration refused: " + options.config.string() +
           " has errors (see the service's log); the running configuration stays";
  }
  fresh->source = options.config;
  if (fresh->interface.endpoint != running.interface.endpoint ||
      fresh->events.store != running.events.store) {
    log.write(Severity::kNotice, "[interface] socket and [events] store change at the next start only");
    fresh->interface.endpoint = running.interface.endpoint;
    fresh->events.store = running.events.store;
  }
  try {
    supervisor.reload(*fresh);
    server.set_group(fresh->interface.group);
    running = *fresh;
    log.write(Severity::kInfo, "configuration reloaded");
    return {};
  } catch (const ConfigRefused& e) {
    const std::string outcome = std::string("configuration refused: ") + e.what();
    log.write(Severity::kError, outcome);
    return outcome;
  }
}

// A store that could not be used as configured: said by the alarm "store" (in the log
// and the status) and by the first event of the store in its place.
void report_store(const StoreOpening& opening, const std::filesystem::path& file, Supervisor& supervisor,
                  SystemLog& log, std::int64_t wall_ms) {
  if (opening.problem.empty()) return;
  supervisor.alarms().raise("store", opening.summary(), wall_ms);
  const nlohmann::json detail = {
      {"file", utf8_text(file)},
      {"reason", opening.problem},
      {"kept_aside", opening.kept_aside.empty() ? nlohmann::json() : nlohmann::json(utf8_text(opening.kept_aside))},
      {"in_memory", opening.in_memory}};
  try {
    opening.store->append(wall_ms, event::kStoreReplaced.name, detail.dump());
  } catch (const StoreError& e) {
    log.write(Severity::kError, std::string("event not stored: ") + e.what());
  }
}

// The folder the endpoint would be made in, when it may not hold it: a refused
// configuration, at start as for --check.
bool endpoint_folder_refused(const Options& options, const Config& config, SystemLog& log) {
  const auto problem = socket_folder_problem(config.interface.endpoint);
  if (!problem) return false;
  log.write(Severity::kError, options.config.string() + ": [interface] " + std::string(endpoint::kKey) + ": " + *problem);
  return true;
}

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args,
                                     const std::filesystem::path& default_config,
                                     std::initializer_list<std::string_view> flags,
                                     const char* usage) {
  Options o;
  o.config = default_config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--config" && i + 1 < args.size()) {
      o.config = path_argument(args[++i]);
      o.config_given = true;
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      o.flags.emplace_back(a);
    } else {
      std::fprintf(stderr, "quarneld: unknown argument '%s'\n%s", args[i].c_str(), usage);
      return std::nullopt;
    }
  }
  return o;
}

std::optional<Config> read_config(const Options& o, SystemLog& log) {
  std::optional<Config> config;
  if (!o.config_given && !std::filesystem::exists(o.config)) {
    log.write(Severity::kNotice, "no configuration at " + o.config.string() + ": using the defaults");
    config = default_config();
  } else {
    ConfigResult r = load_config(o.config);
    for (const auto& e : r.errors) log.write(Severity::kError, o.config.string() + ": " + e);
    if (!r.config) {
      log.write(Severity::kError, "configuration refused: " + std::to_string(r.errors.size()) +
                                      " error(s) in " + o.config.string());
    }
    config = std::move(r.config);
  }
  // What the service would run on, if someone else may change it, is not its own.
  if (config) {
    const std::vector<std::string> problems = trusted_places_problems(o, *config);
    for (const auto& p : problems) log.write(Severity::kError, p);
    if (!problems.empty()) {
      log.write(Severity::kError, "configuration refused: other users may change " +
                                      std::string(problems.size() == 1 ? "a file" : "files") +
                                      " the service trusts");
      config.reset();
    }
  }
  return config;
}

int check_config(const Options& options) {
  TerminalLog log;
  const std::optional<Config> config = read_config(options, log);
  if (!config) return kExitConfig;
  // The place the service would make its endpoint in, as it stands now.
  if (endpoint_folder_refused(options, *config, log)) return kExitConfig;
  std::printf("%s: configuration OK\n", options.config.string().c_str());
  return 0;
}

int run_service(const Options& options, SystemLog& log, ServiceHost& host) {
  std::optional<Config> config = read_config(options, log);
  if (!config) return kExitConfig;
  config->source = options.config;
  if (endpoint_folder_refused(options, *config, log)) return kExitConfig;

  try {
    SystemClock clock;
    const StoreOpening opening = open_store(config->events.store, config->events.max_events, clock.wall_ms());
    EventStore& store = *opening.store;
    KitBoard board;
    auto runner = make_shutdown_runner(config->shutdown);
    Supervisor supervisor(*config, board, store, clock, *runner, log);
    report_store(opening, config->events.store, supervisor, log, clock.wall_ms());
    ReloadRequests reloads(host);
    Requests requests(supervisor, [&reloads] { return reloads.ask(); });
    supervisor.set_wake([&host] { host.wake(); });
    try {
      supervisor.start();
    } catch (const ConfigRefused& e) {
      log.write(Severity::kError, std::string("configuration refused: ") + e.what());
      return kExitConfig;
    }
    ServerOptions interface_options;
    interface_options.log = [&log](const std::string& line) { log.write(Severity::kNotice, line); };
    // The board loop runs whether or not the interface can be made.
    KeptInterface server(config->interface.endpoint, config->interface.group, requests, std::move(interface_options),
                         supervisor.alarms(), log, clock);
    FleetOfBuild fleet(store, clock, log, supervisor, requests);
    fleet.apply(config->fleet);
    host.ready();

    for (;;) {
      const Ms due = supervisor.run_due();
      const std::optional<Ms> retry = server.keep();
      const ServiceHost::Wakeup woken = host.wait(retry ? std::min(due, *retry) : due);
      fleet.wake();
      auto asked = reloads.take();
      if (woken.reload || !asked.empty()) {
        host.reloading();
        const std::string outcome = reload_config(options, *config, supervisor, server, log);
        fleet.apply(config->fleet);
        host.reloaded();
        for (auto& r : asked) r.set_value(outcome);
      }
      if (woken.stop) break;
    }
    host.stopping();
    supervisor.stop();
    fleet.stop();
    log.write(Severity::kInfo, "stopped");
    return 0;
  } catch (const std::exception& e) {
    log.write(Severity::kError, e.what());
    return 1;
  }
}

}  // namespace quarneld
