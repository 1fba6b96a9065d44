// Where the binding looks for the port-I/O driver on Windows: only full paths, in the
// kit library's folder, then the application's folder, then System32; and the same on
// a loader that knows no LOAD_LIBRARY_SEARCH_* flags. The test program builds the
// binding in, so the kit library's folder is its own, which holds the driver.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dynamic_library.hpp"
#include "platform.hpp"

namespace quarnel::test {
namespace {

struct Request {
  std::wstring file;
  DWORD flags;
};

std::vector<Request> g_requests;
bool g_old_loader = false;  // refuse the search flags, as Windows 7 before its update did
bool g_find_nothing = false;

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                               LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS |
                               LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

HMODULE WINAPI recording_loader(LPCWSTR file, HANDLE reserved, DWORD flags) {
  g_requests.push_back({file, flags});
  if (g_find_nothing) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (g_old_loader && (flags & kSearchFlags) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryExW(file, reserved, flags);
}

bool absolute(const std::wstring& path) {
  return path.size() > 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

class DriverSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_requests.clear();
    platform::load_library_hook = &recording_loader;
  }
  void TearDown() override {
    platform::load_library_hook = nullptr;
    g_old_loader = false;
    g_find_nothing = false;
  }

  const std::wstring beside_me = (program_folder() / driver_file_name()).wstring();
};

TEST_F(DriverSearch, LoadsTheDriverBesideTheLibraryByFullPath) {
  platform::Module m = platform::load_driver();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(g_requests.size(), 1u);
  EXPECT_EQ(g_requests[0].file, beside_me);
  platform::unload(m);
}

TEST_F(DriverSearch, LoaderWithoutSearchFlagsStillLoadsTheDriver) {
  g_old_loader = true;
  platform::Module m = platform::load_driver();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(g_requests[1].file, beside_me);
  EXPECT_EQ(g_requests[1].flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
  platform::unload(m);
}

// Every place is asked for by full path, so no loader search (current directory,
// PATH) can ever be reached, with or without the search flags.
TEST_F(DriverSearch, AsksOnlyForFullPathsInItsThreeFolders) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring expected_last = std::wstring(system) + L"\\" +
                                     std::filesystem::path(driver_file_name()).wstring();
  for (const bool old_loader : {false, true}) {
    g_requests.clear();
    g_find_nothing = true;
    g_old_loader = old_loader;
    EXPECT_EQ(platform::load_driver(), nullptr);
    ASSERT_EQ(g_requests.size(), 3u);
    EXPECT_EQ(g_requests[0].file, beside_me);  // the library's folder (here: the program's)
    EXPECT_EQ(g_requests[1].file, beside_me);  // the application's folder
    EXPECT_EQ(g_requests[2].file, expected_last);
    for (const Request& r : g_requests) EXPECT_TRUE(absolute(r.file)) << ::testing::PrintToString(r.file);
  }
}

}  // namespace
}  // namespace quarnel::test
