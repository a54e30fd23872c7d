/*
 * Shows the common file dialogs and the shell's folder browser, and turns the choice into a narrow
 * string. Opening and saving share Run, which varies only the flags and the system call; the
 * folder requester uses BrowseStart to preselect its start folder. A cancel and a failure both
 * come back as an empty string.
 */
#include "gui/Requesters.h"

#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>

#include "platform/win32/wide.h"

namespace vk {

namespace {

std::wstring Filter(const std::string& pattern) {
  // The dialog wants NUL-separated pairs ended by a double NUL: "A|*.a" becomes A, NUL, *.a, NUL,
  // NUL.
  std::wstring f = plat::Wide(pattern);
  std::replace(f.begin(), f.end(), L'|', L'\0');
  f.push_back(L'\0');
  f.push_back(L'\0');
  return f;
}

int CALLBACK BrowseStart(HWND hwnd, UINT msg, LPARAM, LPARAM data) {
  // TRUE as wParam says that data is a path string, not an item ID list.
  if (msg == BFFM_INITIALIZED && data) SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, data);
  return 0;
}

std::string Run(HWND owner, const std::string& pattern, const std::string& start, bool save, int* index) {
  std::wstring file(32768, L'\0');
  const std::wstring filter = Filter(pattern), folder = plat::Wide(start);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
              (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  if (!(save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn))) return "";
  // Written only after a choice, so the 0 that the save requester puts there first survives a
  // cancel.
  if (index) *index = static_cast<int>(ofn.nFilterIndex);
  return plat::Narrow(file.c_str());
}

}  // namespace

std::string Gui_OpenFileRequester(HWND owner, const std::string& pattern, const std::string& start_folder) {
  return Run(owner, pattern, start_folder, false, nullptr);
}

std::string Gui_SaveFileRequester(HWND owner, const std::string& pattern, const std::string& start_folder,
                                  int& pattern_index) {
  pattern_index = 0;
  return Run(owner, pattern, start_folder, true, &pattern_index);
}

std::string Gui_FolderRequester(HWND owner, const std::string& title, const std::string& start_folder) {
  const std::wstring t = plat::Wide(title), first = plat::Wide(start_folder);
  BROWSEINFOW bi{};
  bi.hwndOwner = owner;
  bi.lpszTitle = t.c_str();
  // BIF_NEWDIALOGSTYLE needs OLE initialised on the calling thread as a single-threaded apartment.
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  bi.lpfn = &BrowseStart;
  bi.lParam = first.empty() ? 0 : reinterpret_cast<LPARAM>(first.c_str());
  PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
  if (!pidl) return "";
  wchar_t buf[MAX_PATH + 1] = {};
  const bool ok = SHGetPathFromIDListW(pidl, buf) != FALSE;
  // The shell allocated pidl for the caller; it is freed whether or not it had a file system path.
  CoTaskMemFree(pidl);
  return ok ? plat::Narrow(buf) : "";
}

}  // namespace vk
