// The fixture of the utility's window tests: a freshly reset virtual board, the
// program's window created in this test program from its own layout and dialog
// procedure, message boxes recorded instead of shown, Library_Release counted, and a
// watchdog thread that closes any dialog box left standing (and fails the test), so a
// regression can never hang the run.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQUARNEL_IO_UtilityDlg.hpp"
#include "QUARNEL_IO.h"
#include "virtual_board.hpp"

namespace quarnel::test {

// A message box the program asked for.
struct ShownBox {
  HWND owner;
  std::wstring text;
  std::wstring title;
  UINT type;
  LRESULT entries_of_first_list;  // entries of combo box IDC_WDT_ENABLE at that moment
};

// Closes dialog boxes of this process that stay open longer than a test ever keeps
// one (the main window excepted) and remembers their titles.
class DialogWatchdog {
 public:
  DialogWatchdog();
  ~DialogWatchdog();
  std::vector<std::wstring> closed();

 private:
  void run();
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::wstring> closed_;
  std::thread thread_;
};

std::vector<ShownBox>& shown_boxes();
int& release_count();

class UtilityWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the main window (modeless) on the board as set up so far.
  HWND open();
  void close();
  HWND window() const { return dlg_ ? dlg_->GetSafeHwnd() : nullptr; }
  CQUARNEL_IO_UtilityDlg& dlg() { return *dlg_; }
  HWND item(int id) const { return GetDlgItem(window(), id); }

  // Presses a push button as the mouse would (BM_CLICK) and lets the window settle.
  void click(int id);
  void select(int combo, int position);
  int selection(int combo) const;
  std::vector<std::wstring> entries(int combo) const;
  std::wstring text(int id) const;
  void set_text(int id, const std::wstring& text);
  static void pump();

  // The accesses a call makes on a board in the state that `prepare` gives it.
  template <class Prepare, class Call>
  std::vector<std::string> trace_of(Prepare prepare, Call call) {
    board.VBoard_Reset();
    prepare();
    call();
    return board.accesses();
  }

  VirtualBoard board;
  // The message boxes shown and the Library_Release calls made since SetUp.
  std::vector<ShownBox>& boxes = shown_boxes();
  const int& releases = release_count();

 private:
  std::unique_ptr<CQUARNEL_IO_UtilityDlg> dlg_;
  std::unique_ptr<DialogWatchdog> watchdog_;
};

// Finds a top-level dialog box of this thread by its caption.
HWND find_dialog(const wchar_t* caption);

// A window's text and class name.
std::wstring window_text(HWND window);
std::wstring class_of(HWND window);
// A rectangle in dialog units of `dialog`, in pixels of its client area.
RECT dialog_units(HWND dialog, int x, int y, int w, int h);
// A control's rectangle in the client area of its parent.
RECT rect_in_parent(HWND control);

std::string narrow(const std::wstring& text);

}  // namespace quarnel::test
