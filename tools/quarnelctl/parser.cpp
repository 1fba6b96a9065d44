/*
 * Splits a command line into options and words, finds the command the words name, runs it and
 * turns the outcome into an exit code. run() wraps run_line(), which answers a command's usage,
 * hardware and service errors itself; other exceptions end in unexpected(). A command fills the
 * report in its Context, which is printed only if the command returns without throwing. The
 * command's name is passed by reference, so run() still has it after an exception.
 */
#include "parser.hpp"

#include <algorithm>
#include <exception>
#include <ostream>

#include "command_table.hpp"
#include "commands.hpp"
#include "kit.hpp"
#include "service_link.hpp"

namespace quarnelctl {

namespace {

void usage(std::ostream& out, const std::vector<std::string>& prefix) {
  if (prefix.empty()) {
    out << "usage: quarnelctl [--json] [--endpoint PATH] <command> [arguments]\n"
           "Reads and sets the QUARNEL board's vehicle hardware through the kit's libraries,\n"
           "and asks the power and health service quarneld (service, events, watch, hold).\n\n"
           "Options:\n"
           "  --json           print results as JSON (one object per result)\n"
           "  --endpoint PATH  quarneld's socket or pipe (default: QUARNELD_ENDPOINT, else\n"
           "                   /run/quarnel/quarneld.sock; on Windows \\\\.\\pipe\\quarneld)\n"
           "  --help           this text; after a command or group, its own\n\n"
           "Numbers are decimal or hexadecimal after 0x. A duration DUR is a whole number\n"
           "with its unit: 250ms, 30s, 5min, 2h.\n"
           "Every local user may read quarneld's status and events; it takes the other\n"
           "requests from root and the members of its configured group.\n"
           "Exit codes: 0 done, 1 usage error, 2 the hardware or quarneld could not be\n"
           "reached, or quarneld refused the request.\n\n"
           "Commands:\n";
  } else {
    out << "usage:\n";
  }
  for (const Command& command : all_commands()) {
    const auto w = words(command.path);
    // The prefix is compared word by word, and an empty one matches every command. The sizes are
    // compared first because std::equal takes no end for the path's words and would run past a
    // path shorter than the prefix.
    if (prefix.size() > w.size() || !std::equal(prefix.begin(), prefix.end(), w.begin())) continue;
    std::string line = std::string("  ") + command.path + (*command.args ? " " : "") + command.args;
    out << line << "\n      " << command.help << '\n';
  }
}

// An error no command expects (out of memory, a failing output stream, ...): it still
// ends with a message and exit code 2.
int unexpected(std::ostream& err, const std::string& name, const char* what) noexcept {
  // The function is noexcept, so an exception from building or writing the message would end the
  // program without its exit code if it were not caught here.
  try {
    err << "quarnelctl: " << (name.empty() ? std::string() : name + ": ") << "unexpected error: " << what
        << " (the command may have stopped part way; try again, and report it if it persists)\n";
  } catch (...) {
    // The error stream failed too: the exit code is all that is left.
  }
  return kHardware;
}

int run_line(const std::vector<std::string>& all, Kit& kit, std::ostream& out, std::ostream& err,
             std::string& name) {
  bool json = false;
  bool help = false;
  std::string endpoint;
  std::vector<std::string> args;
  // Options are taken out wherever they stand, also after the command's words. Other words
  // starting with a dash are kept as ordinary words.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& a = all[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--endpoint" || a.rfind("--endpoint=", 0) == 0) {
      if (a == "--endpoint" && i + 1 == all.size()) {
        err << "quarnelctl: --endpoint needs the path of quarneld's socket (see 'quarnelctl --help')\n";
        return kUsage;
      }
      // The two-word form also steps over the path, so that it is not taken for a command word.
      // "--endpoint=" with nothing after it leaves the path empty, as if the option had not been
      // given.
      endpoint = a == "--endpoint" ? all[++i] : a.substr(a.find('=') + 1);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) {
    usage(help ? out : err, {});
    return help ? kDone : kUsage;
  }
  std::size_t taken = 0;
  const Command* command = find(args, taken);
  // The group the words name, and the first word that names no command of it.
  std::string group;
  const std::string* unknown = nullptr;
  if (command == nullptr) {
    if (is_group(args.front())) {
      group = args.front();
      if (args.size() > 1) unknown = &args[1];
    } else {
      unknown = &args.front();
    }
  } else if (taken < args.size() && command->max_args == 0 && has_subcommands(*command)) {
    // The command takes no arguments but has subcommands, so a further word is reported as an
    // unknown subcommand, not as an argument too many.
    group = command->path;
    unknown = &args[taken];
  }
  // Set before the command runs, so that an unexpected error can be reported under its name.
  name = command != nullptr ? command->path : group.empty() ? args.front() : group;
  if (unknown != nullptr) {
    const std::string see = group.empty() ? std::string() : group + " ";
    err << "quarnelctl: " << (group.empty() ? std::string() : group + ": ") << "unknown command '" << *unknown
        << "' (see 'quarnelctl " << see << "--help')\n";
    return kUsage;
  }
  // Without a command, the only case left here is a group's name standing alone. Its usage then
  // goes to the error stream with exit code 1; asked for with --help, it goes to the output with
  // 0.
  if (help || command == nullptr) {
    usage(help ? out : err, command != nullptr ? words(command->path) : std::vector<std::string>{group});
    return help ? kDone : kUsage;
  }
  const std::vector<std::string> own(args.begin() + static_cast<std::ptrdiff_t>(taken), args.end());
  Context c{kit, Arguments(own, command->args), json, out, err, {}, endpoint};
  try {
    c.args.expect(command->min_args, command->max_args);
    command->run(c);
    // A command may leave the report empty; without this test, --json would then print "{}".
    if (!c.report.empty()) c.report.print(out, json);
    return kDone;
  } catch (const UsageError& e) {
    err << "quarnelctl: " << command->path << ": " << e.what() << " (see 'quarnelctl " << command->path << " --help')\n";
    return kUsage;
  } catch (const HardwareError& e) {
    err << "quarnelctl: " << command->path << ": " << e.what() << '\n';
    return kHardware;
  } catch (const ServiceError& e) {
    err << "quarnelctl: " << e.what() << '\n';
    return kHardware;
  }
}

}  // namespace

int run(const std::vector<std::string>& all, Kit& kit, std::ostream& out, std::ostream& err) {
  std::string name;  // the command, as far as it is known
  try {
    return run_line(all, kit, out, err, name);
  } catch (const std::exception& e) {
    return unexpected(err, name, e.what());
  } catch (...) {
    return unexpected(err, name, "an exception of unknown type");
  }
}

}  // namespace quarnelctl
