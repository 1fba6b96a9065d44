// What the quarneld program does on every platform: its command line, reading the
// configuration, and the service's life from start to stop. The platform's program
// (main_posix.cpp, main_win32.cpp) supplies a ServiceHost: how the loop waits and
// wakes, and whom it tells that the service is ready, reloading or stopping.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "config.hpp"
#include "system_log.hpp"

namespace quarneld {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitConfig = 78;  // EX_CONFIG: a refused configuration

struct Options {
  std::filesystem::path config;
  bool config_given = false;
  bool check = false;
  bool verbose = false;
  std::vector<std::string> flags;  // the platform's own flags that were given ("--console")
};

// Reads --config FILE, --check, --verbose, --help and the platform's `flags`; prints
// `usage` for --help (and exits) or after an unknown argument (and returns nothing).
std::optional<Options> parse_options(const std::vector<std::string>& args,
                                     const std::filesystem::path& default_config,
                                     std::initializer_list<std::string_view> flags,
                                     const char* usage);

// The configuration, or nothing after every error has been told. Without a file at
// the default place the defaults apply; a file named on the command line must exist.
std::optional<Config> read_config(const Options& options, SystemLog& log);

// --check: the findings go to the terminal only; 0 or kExitConfig.
int check_config(const Options& options);

// The platform's side of the service loop.
class ServiceHost {
 public:
  struct Wakeup {
    bool stop = false;
    bool reload = false;
  };
  virtual ~ServiceHost() = default;
  // Blocks until `timeout` has passed, wake() was called or the system asked for a
  // stop or a reload, and says which of those it asked for.
  virtual Wakeup wait(Ms timeout) = 0;
  // From any thread: wait() returns soon.
  virtual void wake() = 0;
  // The service listens and watches the board.
  virtual void ready() {}
  virtual void reloading() {}
  virtual void reloaded() {}
  virtual void stopping() {}
};

// The service from start to stop: 0 after a clean stop, kExitConfig for a refused
// configuration (its socket's folder too), 1 for anything else that kept it from
// running (told in the log), such as another quarneld on its socket (Linux). An
// interface that cannot be made otherwise keeps no part from running
// (kept_interface.hpp).
int run_service(const Options& options, SystemLog& log, ServiceHost& host);

}  // namespace quarneld
