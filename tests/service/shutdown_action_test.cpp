#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dynamic_library.hpp"
#include "process.hpp"
#include "shutdown_action.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;

class CommandAction : public testing::Test {
 protected:
  void SetUp() override {
    record_ = fs::temp_directory_path() /
              ("quarneld-action-" + std::to_string(::getpid()) + ".txt");
    fs::remove(record_);
  }
  void TearDown() override {
    fs::remove(record_);
    ::unsetenv("QUARNELD_STANDIN_EXIT");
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

// Arguments reach the command as given: nothing is split or expanded by a shell.
TEST_F(CommandAction, RunsTheCommandWithItsArgumentsAsGivenAndTheReason) {
  std::string error;
  ASSERT_TRUE(runner({"two words", "$HOME", "; touch /tmp/x", "'q'"})->run("ignition off", error))
      << error;
  EXPECT_EQ(recorded(), "reason=ignition off [two words] [$HOME] [; touch /tmp/x] ['q']\n");
}

TEST_F(CommandAction, ReportsACommandThatFailsOrCannotStart) {
  ::setenv("QUARNELD_STANDIN_EXIT", "3", 1);
  std::string error;
  EXPECT_FALSE(runner({})->run("requested", error));
  EXPECT_NE(error.find("ended with exit code 3"), std::string::npos) << error;

  Config::Shutdown missing;
  missing.action = ShutdownAction::kCommand;
  missing.command = {"/nonexistent/quarneld-poweroff"};
  error.clear();
  EXPECT_FALSE(make_shutdown_runner(missing)->run("requested", error));
  EXPECT_NE(error.find("cannot start /nonexistent/quarneld-poweroff"), std::string::npos) << error;
}

}  // namespace
}  // namespace quarneld
