// A second process on the virtual board, for the tests of its shared file and lock.
//   board_helper hold MS   takes the board's lock and keeps it for MS milliseconds
//   board_helper read      reads the GPIO output register as the kit would
//   board_helper file      prints the board's file, or "private" for a board of its own
// The board's file is the one QUARNEL_VBOARD_FILE names in its environment.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarnel_vboard.h"

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "hold") == 0 && argc > 2) {
    VBoard_HoldLock(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (std::strcmp(mode, "read") == 0) {
    std::printf("0x%02X\n", static_cast<unsigned>(Inp32(0xED2)));
    return 0;
  }
  if (std::strcmp(mode, "file") == 0) {
    char path[4096];
    std::printf("%s\n", VBoard_BoardFile(path, sizeof path) == 0 ? path : "private");
    return 0;
  }
  std::fprintf(stderr, "usage: board_helper hold MS | read | file\n");
  return 2;
}
