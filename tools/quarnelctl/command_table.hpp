// quarnelctl's commands: each one's words, arguments, help and handler, and the
// look-ups over them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quarnelctl {

struct Context;

struct Command {
  const char* path;  // the command's words
  const char* args;  // its arguments, for the usage line
  const char* help;
  void (*run)(Context&);
  std::size_t min_args;
  std::size_t max_args;
};

// Every command, in the order the usage text lists them.
std::span<const Command> all_commands();

// A command's words.
std::vector<std::string> words(const char* path);

// The command whose words start the arguments (the longest such), and how many words
// it took; null when none does.
const Command* find(const std::vector<std::string>& args, std::size_t& taken);

// Whether a command's first word is this one.
bool is_group(const std::string& word);

// Whether other commands continue this command's words ("panic" and "panic clear").
bool has_subcommands(const Command& command);

}  // namespace quarnelctl
