// quarnelctl: the QUARNEL kit from the command line.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "parser.hpp"
#include "kit.hpp"

int main(int argc, char** argv) {
  // run() ends every error itself; this catches what fails around it (the argument
  // list or the kit's folder), and names the first word as the command.
  const char* command = argc > 1 ? argv[1] : "(no command)";
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    quarnelctl::Kit kit(quarnelctl::program_folder());
    return quarnelctl::run(args, kit, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarnelctl: %s: unexpected error: %s (try again, and report it if it persists)\n", command,
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "quarnelctl: %s: unexpected error (try again, and report it if it persists)\n", command);
  }
  return quarnelctl::kHardware;
}
