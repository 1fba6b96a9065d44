#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "dynamic_library.hpp"
#include "process.hpp"
#include "shutdown_action.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;

void set_standin_exit(const char* code) {
#if defined(_WIN32)
  _putenv_s("QUARNELD_STANDIN_EXIT", code);  // "" removes it
#else
  if (*code == '\0') {
    ::unsetenv("QUARNELD_STANDIN_EXIT");
  } else {
    ::setenv("QUARNELD_STANDIN_EXIT", code, 1);
  }
#endif
}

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
  ASSERT_TRUE(runner({"two words", "$HOME", "; touch /tmp/x", "'q'", "%PATH%", "a & b", "say \"hi\"",
                      "C:\\some folder\\", "back\\\\\"slash", "", "tab\there"})
                  ->run("ignition off", error))
      << error;
  EXPECT_EQ(recorded(),
            "reason=ignition off [two words] [$HOME] [; touch /tmp/x] ['q'] [%PATH%] [a & b] [say \"hi\"] "
            "[C:\\some folder\\] [back\\\\\"slash] [] [tab\there]\n");
}

TEST_F(CommandAction, ReportsACommandThatFailsOrCannotStart) {
  set_standin_exit("3");
  std::string error;
  EXPECT_FALSE(runner({})->run("requested", error));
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
  EXPECT_FALSE(make_shutdown_runner(missing)->run("requested", error));
  EXPECT_NE(error.find("cannot start " + missing_program), std::string::npos) << error;
}

}  // namespace
}  // namespace quarneld
