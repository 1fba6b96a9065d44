/*
 * Drives the real window inside the test process with two of its hooks swapped: one logs message
 * boxes, the other counts releases, both into function-local statics that the fixture reads. SetUp
 * clears those statics before a test opens the window, and the helpers then send control messages
 * and pump the queue. TearDown destroys the window before it checks the board and restores the
 * hooks. Meanwhile a second thread scans for stuck dialogs, sharing just a locked title list and a
 * stop flag with the test.
 */
#include "window_fixture.hpp"

#include <chrono>
#include <map>

#include "hooks.hpp"
#include "resource.h"

namespace quarnel::test {

std::vector<ShownBox>& shown_boxes() {
  static std::vector<ShownBox> boxes;
  return boxes;
}

int& release_count() {
  static int count = 0;
  return count;
}

namespace {

int WINAPI record_box(HWND owner, LPCWSTR text, LPCWSTR title, UINT type) {
  // The list count is taken during the call, so a test can tell how far the window had filled its
  // list when the box was requested.
  shown_boxes().push_back(
      {owner, text, title, type, SendMessageW(GetDlgItem(owner, IDC_WDT_ENABLE), CB_GETCOUNT, 0, 0)});
  return IDOK;
}

void count_release() {
  ++release_count();
  Library_Release();
}

// Without sending a message: the window's thread may be busy.
std::wstring internal_text(HWND window) {
  wchar_t text[256] = {};
  InternalGetWindowText(window, text, 256);
  return text;
}

struct Scan {
  DWORD process;
  std::map<HWND, int>* now;
};

BOOL CALLBACK collect_dialog(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<Scan*>(p);
  DWORD owner_process = 0;
  GetWindowThreadProcessId(w, &owner_process);
  if (owner_process == s->process && IsWindowVisible(w) && class_of(w) == L"#32770" &&
      internal_text(w) != L"QUARNEL_IO_Utility") {
    (*s->now)[w] = 1;
  }
  return TRUE;
}

struct Search {
  const wchar_t* caption;
  HWND found;
};

BOOL CALLBACK match_dialog(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<Search*>(p);
  if (class_of(w) == L"#32770" && window_text(w) == s->caption) {
    s->found = w;
    // FALSE ends the enumeration, so the first match wins.
    return FALSE;
  }
  return TRUE;
}

}  // namespace

std::wstring window_text(HWND window) {
  // One extra character leaves room for the terminator: a two-letter text needs a buffer of 3, and
  // the copied length, 2, then trims it.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::wstring class_of(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

// ---- Watchdog ---------------------------------------------------------------------

DialogWatchdog::DialogWatchdog() : thread_([this] { run(); }) {}

DialogWatchdog::~DialogWatchdog() {
  // Must precede the join, or run() would never leave its loop.
  stop_ = true;
  thread_.join();
}

std::vector<std::wstring> DialogWatchdog::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void DialogWatchdog::run() {
  // A dialog box seen in two scans a second apart is stuck: no test keeps one open
  // that long. The main window (caption "QUARNEL_IO_Utility") is the test's own.
  std::map<HWND, int> seen;
  const DWORD process = GetCurrentProcessId();
  while (!stop_) {
    // Ten short naps make up the second, so a stop request is noticed within about 100 ms; one
    // last scan still follows.
    for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::map<HWND, int> now;
    Scan scan{process, &now};
    EnumWindows(&collect_dialog, reinterpret_cast<LPARAM>(&scan));
    for (const auto& [w, unused] : now) {
      // A box opened at 0.3 s is first seen at about 1 s and closed at about 2 s. If it survives,
      // the next scan records its title again.
      if (seen.count(w) != 0) {
        {
          std::lock_guard lock(mutex_);
          closed_.push_back(internal_text(w));
        }
        // Posted, not sent, so a busy window thread cannot block the watchdog. IDCANCEL serves
        // boxes that have no OK button.
        PostMessageW(w, WM_COMMAND, IDOK, 0);
        PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
      }
    }
    seen = std::move(now);
  }
}

// ---- Fixture ----------------------------------------------------------------------

void UtilityWindowTest::SetUp() {
  watchdog_ = std::make_unique<DialogWatchdog>();
  shown_boxes().clear();
  release_count() = 0;
  utility::hooks() = {&record_box, &count_release};
  // Called directly, not through the hook, so the count still starts at 0.
  Library_Release();
  board.VBoard_Reset();
}

void UtilityWindowTest::TearDown() {
  close();
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  utility::hooks() = {&MessageBoxW, &Library_Release};
  Library_Release();
  std::vector<std::string> stuck;
  // The titles have to be copied out before the reset below destroys the watchdog.
  for (const std::wstring& title : watchdog_->closed()) stuck.push_back(narrow(title));
  watchdog_.reset();
  EXPECT_EQ(stuck, std::vector<std::string>{}) << "dialog boxes left open";
}

HWND UtilityWindowTest::open() {
  dlg_ = std::make_unique<CQUARNEL_IO_UtilityDlg>();
  HWND w = dlg_->Create();
  pump();
  return w;
}

void UtilityWindowTest::close() {
  dlg_.reset();  // destroys the window
  pump();
}

void UtilityWindowTest::pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void UtilityWindowTest::click(int id) {
  SendMessageW(item(id), BM_CLICK, 0, 0);
  pump();
}

void UtilityWindowTest::select(int combo, int position) {
  // CB_SETCURSEL does not notify the parent with CBN_SELCHANGE, so the window's handler for a
  // user's choice does not run.
  SendMessageW(item(combo), CB_SETCURSEL, static_cast<WPARAM>(position), 0);
}

int UtilityWindowTest::selection(int combo) const {
  return static_cast<int>(SendMessageW(item(combo), CB_GETCURSEL, 0, 0));
}

std::vector<std::wstring> UtilityWindowTest::entries(int combo) const {
  std::vector<std::wstring> out;
  const auto count = SendMessageW(item(combo), CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    // CB_GETLBTEXTLEN excludes the terminator that CB_GETLBTEXT writes; the extra character is
    // dropped again below.
    std::wstring entry(static_cast<std::size_t>(SendMessageW(item(combo), CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0)) + 1, L'\0');
    SendMessageW(item(combo), CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(entry.data()));
    entry.resize(entry.size() - 1);
    out.push_back(entry);
  }
  return out;
}

std::wstring UtilityWindowTest::text(int id) const { return window_text(item(id)); }

void UtilityWindowTest::set_text(int id, const std::wstring& value) {
  SetWindowTextW(item(id), value.c_str());
}

HWND find_dialog(const wchar_t* caption) {
  Search search{caption, nullptr};
  EnumThreadWindows(GetCurrentThreadId(), &match_dialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

RECT dialog_units(HWND dialog, int x, int y, int w, int h) {
  // Position and size convert separately, as the dialog manager converts them when it
  // creates a control.
  RECT r{x, y, w, h};
  MapDialogRect(dialog, &r);
  // Until here right and bottom hold the width and height. With a horizontal base unit of 7, x=2
  // and w=2 each round from 3.5 to 4, giving a right edge of 8, where converting 4 units at once
  // gives 7.
  return RECT{r.left, r.top, r.left + r.right, r.top + r.bottom};
}

RECT rect_in_parent(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

}  // namespace quarnel::test
