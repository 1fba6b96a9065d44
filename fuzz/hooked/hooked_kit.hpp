// The hooked builds of the three kit libraries and their virtual board, as one
// program loads them: each library by full path with its own symbols (they export the
// same frame names), and the board from the same folder, so it is the instance the
// libraries bind.
#pragma once

#include <cstdint>
#include <filesystem>

#include "dynamic_library.hpp"
#include "virtual_board.hpp"

namespace quarnel::test {

struct HookedKit {
  explicit HookedKit(const std::filesystem::path& folder)
      : board_folder(folder),
        board(folder),
        io(folder / "libQUARNEL_IO.so"),
        gsensor(folder / "libQUARNEL_Gsensor.so"),
        tempmon(folder / "libQUARNEL_TempMon.so") {}

  // Every library's pause (the commit and measurement pauses of the board I/O library).
  void set_pause(void (*wait)(std::uint32_t)) const {
    for (const DynamicLibrary* l : {&io, &gsensor, &tempmon}) {
      l->get<void (*)(void (*)(std::uint32_t))>("QuarnelHook_SetPause")(wait);
    }
  }
  // Every library's machine-wide lock: `refuse` returning true refuses a call's lock.
  void set_lock_refusal(bool (*refuse)()) const {
    for (const DynamicLibrary* l : {&io, &gsensor, &tempmon}) {
      l->get<void (*)(bool (*)())>("QuarnelHook_SetLockRefusal")(refuse);
    }
  }
  // The accelerometer library's clock.
  void set_clock(std::uint32_t (*clock)()) const {
    gsensor.get<void (*)(std::uint32_t (*)())>("QuarnelHook_SetClock")(clock);
  }
  void release_all() const {
    for (const DynamicLibrary* l : {&io, &gsensor, &tempmon}) l->get<void (*)()>("Library_Release")();
  }

  std::filesystem::path board_folder;
  VirtualBoard board;
  DynamicLibrary io;
  DynamicLibrary gsensor;
  DynamicLibrary tempmon;
};

}  // namespace quarnel::test
