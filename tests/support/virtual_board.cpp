/*
 * Binds the control functions of the driver library by name to the object's pointer members,
 * resets the board, and turns its trace and violation records into vectors and texts that a test
 * can compare. Each list is a snapshot taken through those pointers, so it can be asked for only
 * while the library is loaded.
 */
#include "virtual_board.hpp"

#include <cstdio>

namespace quarnel::test {

VirtualBoard::VirtualBoard() : VirtualBoard(program_folder()) {}

VirtualBoard::VirtualBoard(const std::filesystem::path& folder)
    : library_(folder / driver_file_name()) {
// Inside the class the bare name is the pointer member, so ::name is needed to take the type from
// the header's declaration.
#define QUARNEL_RESOLVE(name) name = library_.get<decltype(&::name)>(#name);
  QUARNEL_VBOARD_CONTROL(QUARNEL_RESOLVE)
#undef QUARNEL_RESOLVE
  VBoard_Reset();
}

std::string describe(const VBoardAccess& access) {
  char text[16];
  std::snprintf(text, sizeof text, "%c %X %02X", access.kind, unsigned{access.port},
                unsigned{access.value});
  return text;
}

std::vector<VBoardAccess> VirtualBoard::trace() const {
  std::vector<VBoardAccess> entries(VBoard_TraceCount());
  for (std::size_t i = 0; i < entries.size(); ++i) VBoard_TraceGet(i, &entries[i]);
  return entries;
}

std::vector<std::string> VirtualBoard::accesses() const {
  std::vector<std::string> texts;
  for (const auto& access : trace()) texts.push_back(describe(access));
  return texts;
}

std::vector<std::string> VirtualBoard::violations() const {
  std::vector<std::string> texts;
  const std::size_t count = VBoard_ViolationCount();
  // The count may exceed the number of records kept, so reading stops at the capacity and one
  // closing line stands for the rest.
  for (std::size_t i = 0; i < count && i < VBOARD_VIOLATION_CAPACITY; ++i) {
    char text[256];
    VBoard_ViolationGet(i, text, sizeof text);
    texts.emplace_back(text);
  }
  if (count > VBOARD_VIOLATION_CAPACITY) texts.emplace_back("... and more");
  return texts;
}

}  // namespace quarnel::test
