/*
 * Registers the standard control classes before creating the dialog that uses them, then blocks
 * until that dialog closes.
 */
#include "CQUARNEL_IO_UtilityApp.hpp"

#include <commctrl.h>

#include "CQUARNEL_IO_UtilityDlg.hpp"

BOOL CQUARNEL_IO_UtilityApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_STANDARD_CLASSES;
  InitCommonControlsEx(&controls);

  CQUARNEL_IO_UtilityDlg dlg;
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  return FALSE;
}
