/*
 * Connects the panel's command table to a real dialog window. The object's address travels through
 * WM_INITDIALOG into the window's DWLP_USER slot, from where DialogProc routes later messages to
 * HandleMessage. The library is initialised before the panel is filled, because filling already
 * reads the board, and it is released at WM_DESTROY. Button clicks go to run_command, which comes
 * back through the Panel overrides to read and write controls by number. Those overrides need
 * m_hWnd, which is set just before WM_INITDIALOG is handled.
 */
#include "CQUARNEL_IO_UtilityDlg.hpp"

#include "CAboutDlg.hpp"
#include "QUARNEL_IO.h"
#include "hooks.hpp"
#include "resource.h"

namespace quarnel::utility {
// The static is handed out by reference, so a pointer replaced in it is what later callers get.
Hooks& hooks() {
  static Hooks h{&MessageBoxW, &Library_Release};
  return h;
}
}  // namespace quarnel::utility

using quarnel::utility::hooks;

std::wstring ApplicationName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means a truncated path: 260 from a buffer of 260 doubles
    // it to 520 and asks again. A failed call gives 0 and so an empty name.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name;
}

// LoadIconW returns a shared icon, so the destructor has none to destroy.
CQUARNEL_IO_UtilityDlg::CQUARNEL_IO_UtilityDlg()
    : m_hIcon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

CQUARNEL_IO_UtilityDlg::~CQUARNEL_IO_UtilityDlg() {
  // The handle is still set only while the window exists. DestroyWindow sends its last messages
  // back to this object, which is still intact here.
  if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
}

INT_PTR CQUARNEL_IO_UtilityDlg::DoModal(HWND parent) {
  return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_QUARNEL_IO_UTILITY_DIALOG),
                         parent, &CQUARNEL_IO_UtilityDlg::DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

HWND CQUARNEL_IO_UtilityDlg::Create(HWND parent) {
  // Returns without waiting for the window to close, so this object must stay alive while the
  // caller's message loop serves the window.
  return CreateDialogParamW(GetModuleHandleW(nullptr),
                            MAKEINTRESOURCEW(IDD_QUARNEL_IO_UTILITY_DIALOG), parent,
                            &CQUARNEL_IO_UtilityDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CQUARNEL_IO_UtilityDlg::DialogProc(HWND window, UINT message, WPARAM wparam,
                                                    LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CQUARNEL_IO_UtilityDlg*>(lparam);
    SetWindowLongPtrW(window, DWLP_USER, lparam);
    self->m_hWnd = window;
  }
  auto* self = reinterpret_cast<CQUARNEL_IO_UtilityDlg*>(GetWindowLongPtrW(window, DWLP_USER));
  if (self == nullptr) return FALSE;  // messages before WM_INITDIALOG (WM_SETFONT)
  const INT_PTR result = self->HandleMessage(message, wparam, lparam);
  // WM_NCDESTROY is the window's last message. Forgetting the handle keeps the destructor from
  // destroying the window a second time.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, DWLP_USER, 0);
    self->m_hWnd = nullptr;
  }
  return result;
}

INT_PTR CQUARNEL_IO_UtilityDlg::HandleMessage(UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog();
    case WM_SYSCOMMAND:
      return OnSysCommand(static_cast<UINT>(wparam));
    case WM_PAINT:
      return OnPaint();
    case WM_QUERYDRAGICON:
      // One of the messages whose dialog-procedure result is the answer itself.
      return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    case WM_DESTROY:
      OnDestroy();
      return FALSE;  // the dialog manager's own handling goes on
    case WM_COMMAND:
      return OnCommand(LOWORD(wparam), HIWORD(wparam));
    default:
      return FALSE;
  }
}

BOOL CQUARNEL_IO_UtilityDlg::OnInitDialog() {
  // The dialog manager has bound every control of the layout to its number when it
  // created them; the panel's accessors below find each one with GetDlgItem.

  // "About" goes at the end of the system menu, below a separator.
  const wchar_t* about = nullptr;
  // With a buffer size of 0, LoadStringW yields a pointer into the resource itself, whose text
  // need not end in a null; hence the copy by length below.
  const int length = LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUTBOX,
                                 reinterpret_cast<LPWSTR>(&about), 0);
  HMENU system_menu = GetSystemMenu(m_hWnd, FALSE);
  if (system_menu != nullptr && length > 0) {
    const std::wstring text(about, static_cast<std::size_t>(length));
    AppendMenuW(system_menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(system_menu, MF_STRING, IDM_ABOUTBOX, text.c_str());
  }

  SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  // A failure stops nothing: every later call binds on its own and shows its result.
  if (Library_Initial() == 0) {
    hooks().message_box(m_hWnd, L"Initial Library failed!!!", ApplicationName().c_str(), MB_OK);
  }

  quarnel::utility::fill_panel(*this);
  return TRUE;  // the dialog manager gives the focus to the first control in tab order
}

bool CQUARNEL_IO_UtilityDlg::OnSysCommand(UINT id) {
  // Windows uses the low four bits of a WM_SYSCOMMAND id itself, so they are masked off, and
  // IDM_ABOUTBOX can match only if its own are clear.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    about.DoModal(m_hWnd);
    return true;
  }
  return false;  // move, size, minimise, restore and close: the default handling
}

bool CQUARNEL_IO_UtilityDlg::OnPaint() {
  if (!IsIconic(m_hWnd)) return false;  // a normal dialog paints itself
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(m_hWnd, &client);
  // Centres the icon: a client width of 160 with a 32-pixel icon gives (160 - 32 + 1) / 2 = 64.
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, m_hIcon);
  EndPaint(m_hWnd, &ps);
  return true;
}

void CQUARNEL_IO_UtilityDlg::OnDestroy() { hooks().library_release(); }

bool CQUARNEL_IO_UtilityDlg::OnCommand(int id, int code) {
  if (id == IDOK || id == IDCANCEL) {
    // Escape, Enter off a push button, the close box and the system menu's Close.
    EndDialog(m_hWnd, id);
    return true;
  }
  // Combo boxes and text fields send WM_COMMAND too; the code check keeps notifications such as
  // CBN_SELCHANGE away from the command table.
  return code == BN_CLICKED && quarnel::utility::run_command(id, *this);
}

int CQUARNEL_IO_UtilityDlg::choice(int combo) {
  return static_cast<int>(SendMessageW(GetDlgItem(m_hWnd, combo), CB_GETCURSEL, 0, 0));
}

std::wstring CQUARNEL_IO_UtilityDlg::text(int field) {
  HWND control = GetDlgItem(m_hWnd, field);
  // One extra character makes room for the terminating null, and the resize cuts it off again:
  // "12" needs a buffer of 3 and ends with size 2.
  std::wstring value(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  value.resize(static_cast<std::size_t>(
      GetWindowTextW(control, value.data(), static_cast<int>(value.size()))));
  return value;
}

void CQUARNEL_IO_UtilityDlg::set_text(int field, std::wstring_view text) {
  SetWindowTextW(GetDlgItem(m_hWnd, field), std::wstring(text).c_str());
}

void CQUARNEL_IO_UtilityDlg::fill(int combo, std::span<const std::wstring_view> entries,
                                  int selected) {
  HWND control = GetDlgItem(m_hWnd, combo);
  SendMessageW(control, CB_RESETCONTENT, 0, 0);
  WPARAM position = 0;
  for (std::wstring_view entry : entries) {
    const std::wstring text(entry);
    // CB_INSERTSTRING keeps the given position even in a sorting combo box, and the commands
    // depend on that, since they pass the position on as a value.
    SendMessageW(control, CB_INSERTSTRING, position++, reinterpret_cast<LPARAM>(text.c_str()));
  }
  if (selected >= 0) SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

void CQUARNEL_IO_UtilityDlg::enable(int control, bool enabled) {
  EnableWindow(GetDlgItem(m_hWnd, control), enabled ? TRUE : FALSE);
}

void CQUARNEL_IO_UtilityDlg::warn(std::wstring_view text) {
  hooks().message_box(m_hWnd, std::wstring(text).c_str(), ApplicationName().c_str(),
                      MB_OK | MB_ICONWARNING);
}

void CQUARNEL_IO_UtilityDlg::pause(unsigned milliseconds) { Sleep(milliseconds); }
