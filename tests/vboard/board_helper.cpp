// A second process on the virtual board, for the tests of its shared file and lock.
//   board_helper hold MS   takes the board's lock and keeps it for MS milliseconds
//   board_helper read      reads the GPIO output register as the kit would
//   board_helper file      prints the board's file, or "private" for a board of its own
//   board_helper inputs    prints the vehicle's inputs as the kit reads them: status
//                          register, a voltage measurement, temperature, axes
// The board's file is the one QUARNEL_VBOARD_FILE names in its environment.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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
  if (std::strcmp(mode, "inputs") == 0) {
    const auto in = [](int port) { return static_cast<unsigned>(Inp32(static_cast<short>(port))); };
    const unsigned status = in(0xEE0);
    Out32(0xED5, static_cast<short>(in(0xED5) | 0x01));
    while ((in(0xED5) & 0x01) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const unsigned tenths = in(0xEDA) | in(0xEDB) << 8;
    Out32(0xA35, 0x29);
    const unsigned temperature = in(0xA36);
    int axis[3];
    for (int i = 0; i < 3; ++i) {
      const auto low = static_cast<unsigned>(VBoard_GetAccelRegister(static_cast<uint8_t>(0x32 + 2 * i)));
      const auto high = static_cast<unsigned>(VBoard_GetAccelRegister(static_cast<uint8_t>(0x33 + 2 * i)));
      axis[i] = static_cast<int16_t>(low | high << 8);
    }
    std::printf("status=0x%02X tenths=%u temperature=%u axes=%d,%d,%d\n", status, tenths, temperature,
                axis[0], axis[1], axis[2]);
    return 0;
  }
  std::fprintf(stderr, "usage: board_helper hold MS | read | file | inputs\n");
  return 2;
}
