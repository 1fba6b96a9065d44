#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "dynamic_library.hpp"
#include "process.hpp"
#include "shutdown_action.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;

// What the stand-in learns from its environment; "" removes the variable.
void set_env(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  if (*value == '\0') {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}
void set_standin_exit(const char* code) { set_env("QUARNELD_STANDIN_EXIT", code); }

class CommandAction : public testing::Test {
 protected:
  void SetUp() override {
    record_ = fs::temp_directory_path() /
              ("quarneld-action-" + std::to_string(std::random_device{}()) + ".txt");
    fs::remove(record_);
  }
  void TearDown() override {
    fs::remove(record_);
    set_standin_exit("");
    set_env("QUARNELD_STANDIN_SLEEP_MS", "");
  }

  std::unique_ptr<ShutdownRunner> runner(std::vector<std::string> extra) {
    Config::Shutdown s;
    s.action = ShutdownAction::kCommand;
    s.command = {(quarnel::test::program_folder() / quarnel::test::program_file("shutdown_standin")).string(),
                 record_.string()};
    s.command.insert(s.command.end(), extra.begin(), extra.end());
    return make_shutdown_runner(s);
  }

  std::string recorded() const {
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path record_;
};

// Arguments reach the command as given: nothing is split or expanded by a shell, and
// on Windows, where a program parses one command line itself, blanks, quotes and
// backslashes (before a quote, at the end) survive the quoting.
TEST_F(CommandAction, RunsTheCommandWithItsArgumentsAsGivenAndTheReason) {
  std::string error;
  ASSERT_EQ(runner({"two words", "$HOME", "; touch /tmp/x", "'q'", "%PATH%", "a & b", "say \"hi\"",
                      "C:\\some folder\\", "back\\\\\"slash", "", "tab\there"})
                  ->run("ignition off", error, {}),
            ShutdownOutcome::kStarted)
      << error;
  EXPECT_EQ(recorded(),
            "reason=ignition off [two words] [$HOME] [; touch /tmp/x] ['q'] [%PATH%] [a & b] [say \"hi\"] "
            "[C:\\some folder\\] [back\\\\\"slash] [] [tab\there]\n");
}

TEST_F(CommandAction, ReportsACommandThatFailsOrCannotStart) {
  set_standin_exit("3");
  std::string error;
  EXPECT_EQ(runner({})->run("requested", error, {}), ShutdownOutcome::kFailed);
  EXPECT_NE(error.find("ended with exit code 3"), std::string::npos) << error;

#if defined(_WIN32)
  const std::string missing_program = "C:\\nonexistent\\quarneld-poweroff.exe";
#else
  const std::string missing_program = "/nonexistent/quarneld-poweroff";
#endif
  Config::Shutdown missing;
  missing.action = ShutdownAction::kCommand;
  missing.command = {missing_program};
  error.clear();
  EXPECT_EQ(make_shutdown_runner(missing)->run("requested", error, {}), ShutdownOutcome::kFailed);
  EXPECT_NE(error.find("cannot start " + missing_program), std::string::npos) << error;
}

// A command is waited for as long as it runs, whatever it then says: a shutdown script
// that takes its time is not taken as started before it exits 0, and one that fails
// late has failed. Only a stop of the service leaves it running, unwatched; the stand-in
// records its line as it ends, so the line tells whether the runner waited for it.
struct TimedCase {
  const char* name;
  const char* exit_code;
  const char* sleep_ms;
  bool stopped;  // the service stops while the command runs
  ShutdownOutcome outcome;
  const char* error;
};

class CommandTiming : public CommandAction, public testing::WithParamInterface<TimedCase> {};

TEST_P(CommandTiming, TheCommandIsWaitedForUntilItExits) {
  const TimedCase& c = GetParam();
  set_standin_exit(c.exit_code);
  set_env("QUARNELD_STANDIN_SLEEP_MS", c.sleep_ms);
  std::stop_source service;
  if (c.stopped) service.request_stop();
  std::string error;
  EXPECT_EQ(runner({})->run("ignition off", error, service.get_token()), c.outcome);
  EXPECT_NE(error.find(c.error), std::string::npos) << error;
  if (!c.stopped) {
    EXPECT_EQ(recorded(), "reason=ignition off\n") << "the runner returned before the command ended";
    return;
  }
  EXPECT_EQ(recorded(), "") << "the runner waited for a command it should have left";
  for (int i = 0; i < 500 && recorded().find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(recorded(), "reason=ignition off\n") << "the command left running ends as it would have";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTiming,
    testing::Values(TimedCase{"ExitsZeroAtOnce", "0", "", false, ShutdownOutcome::kStarted, ""},
                    TimedCase{"ExitsZeroLater", "0", "1200", false, ShutdownOutcome::kStarted, ""},
                    TimedCase{"FailsLater", "1", "1200", false, ShutdownOutcome::kFailed, "ended with exit code 1"},
                    TimedCase{"StillRunningAtStop", "0", "1500", true, ShutdownOutcome::kLeftRunning, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

#if !defined(_WIN32)
// The command starts as a fresh program: the service blocks SIGTERM, SIGINT and SIGHUP
// for its own loop and may ignore others, and holds descriptors without close-on-exec
// (the broker's socket); none of that reaches the command, which must stop when the
// system's shutdown asks it to and must not keep the service's files open.
TEST_F(CommandAction, TheCommandStartsWithNoSignalBlockedOrIgnoredAndOnlyItsStandardDescriptors) {
  sigset_t service_mask;
  sigemptyset(&service_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&service_mask, signal);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &service_mask, &before), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction usr1_before {};
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &usr1_before), 0);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inherited, 3);
  ::setenv("QUARNELD_STANDIN_REPORT", "1", 1);

  std::string error;
  const bool started = runner({})->run("ignition off", error, {}) == ShutdownOutcome::kStarted;

  ::unsetenv("QUARNELD_STANDIN_REPORT");
  ::close(inherited);
  sigaction(SIGUSR1, &usr1_before, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(started) << error;
  EXPECT_EQ(recorded(), "reason=ignition off blocked=0 ignored=0 open=0,1,2\n");
}
#endif

}  // namespace
}  // namespace quarneld
