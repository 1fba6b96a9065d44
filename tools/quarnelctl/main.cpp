// quarnelctl: the QUARNEL kit from the command line.
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "kit.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  quarnelctl::Kit kit(quarnelctl::program_folder());
  return quarnelctl::run(args, kit, std::cout, std::cerr);
}
