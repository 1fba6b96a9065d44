#include "board_file.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "board_file_checks.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vboard {

namespace {

// The board of this process when its file cannot be mapped: still a whole board,
// only not shared with other processes.
constinit BoardState g_private_board{};

// The magic word doubles as the initialisation state of a mapped board: 0 in a new
// (zero-filled) file, kInitializing while one process lays out the power-on state,
// kBoardMagic once the board is ready.
constexpr std::uint32_t kInitializing = 1;

std::string g_path;          // the board file, empty for a private board
std::string g_path_problem;  // why the board is private, if it is

std::string default_path() {
#if defined(_WIN32)
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return {};
  char narrow[4 * (MAX_PATH + 1)];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, folder, -1, narrow, sizeof narrow, nullptr, nullptr);
  if (bytes <= 0) return {};
  return std::string(narrow) + "quarnel-vboard.bin";
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  return folder + "/quarnel-vboard-" + std::to_string(getuid()) + ".bin";
#endif
}

#if defined(_WIN32)
// Under Wine a Linux path such as /tmp/board names the same file as a native
// process's, through the drive Z: that Wine maps to the Linux root.
std::wstring windows_path(const std::string& path) {
  std::string p = path;
  const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (under_wine && !p.empty() && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  const int n = MultiByteToWideChar(CP_UTF8, 0, p.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, p.c_str(), -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

void* map_file(const std::string& path, std::string& problem) {
  const OwnIdentity id = own_identity();
  OwnerOnly security(sid_of(id.user));
  // The link itself is opened, not what it points to, so that it can be refused.
  HANDLE file = CreateFileW(windows_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &security.attributes, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = "cannot open it (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  problem = refusal(file, id);
  if (!problem.empty()) {
    CloseHandle(file);
    return nullptr;
  }
  LARGE_INTEGER size{};
  size.QuadPart = static_cast<LONGLONG>(sizeof(BoardState));
  // The mapping grows a shorter file to the board's size, zero-filled.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(size.QuadPart >> 32),
                                      static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF), nullptr);
  CloseHandle(file);
  if (mapping == nullptr) {
    problem = "cannot map it (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(BoardState));
  CloseHandle(mapping);
  if (view == nullptr) problem = "cannot map it (error " + std::to_string(GetLastError()) + ")";
  return view;
}
#else
void* map_file(const std::string& path, std::string& problem) {
  // Never through a symbolic link: the default lies in a folder every user can write
  // to.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem = std::string("cannot open it: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  void* view = nullptr;
  problem = refusal(fd, info);
  if (problem.empty() && static_cast<std::size_t>(info.st_size) < sizeof(BoardState) &&
      ftruncate(fd, static_cast<off_t>(sizeof(BoardState))) != 0) {
    problem = std::string("cannot size it: ") + std::strerror(errno);
  }
  if (problem.empty()) {
    view = mmap(nullptr, sizeof(BoardState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      view = nullptr;
      problem = std::string("cannot map it: ") + std::strerror(errno);
    }
  }
  close(fd);
  return view;
}
#endif

// Makes the mapped memory a ready board: a new file, or one left by another layout
// of the board, gets the power-on state; a ready board is taken as it is, CMOS and
// all, as the real board keeps its CMOS across a restart. One process lays the board
// out while the others wait; one that died half-way is taken over after a while.
BoardState* adopt(void* memory) {
  auto* s = static_cast<BoardState*>(memory);
  std::atomic_ref<std::uint32_t> magic(s->magic);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::uint32_t seen = magic.load(std::memory_order_acquire);
    if (seen == kBoardMagic && s->layout_version == kBoardLayoutVersion &&
        s->size == sizeof(BoardState)) {
      return s;
    }
    if (seen == kInitializing && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      continue;
    }
    if (!magic.compare_exchange_strong(seen, kInitializing, std::memory_order_acq_rel)) continue;
    auto fresh = std::make_unique<BoardState>();
    fresh->magic = kInitializing;
    std::memcpy(static_cast<void*>(s), static_cast<const void*>(fresh.get()), sizeof(BoardState));
    magic.store(kBoardMagic, std::memory_order_release);
    return s;
  }
}

BoardState* open_board() {
  const char* named = std::getenv(kBoardFileVariable);
  std::string path = named != nullptr && named[0] != '\0' ? named : default_path();
  std::string problem = path.empty() ? "no temporary folder" : "";
  void* memory = path.empty() ? nullptr : map_file(path, problem);
  if (memory == nullptr) {
    g_path_problem = path + ": " + problem;
    std::fprintf(stderr, "virtual board: %s; this process has a board of its own\n",
                 g_path_problem.c_str());
    return &g_private_board;
  }
  g_path = path;
  return adopt(memory);
}

}  // namespace

BoardState& board() {
  static BoardState* const state = open_board();
  return *state;
}

const std::string& board_file() {
  board();
  return g_path;
}

}  // namespace vboard
