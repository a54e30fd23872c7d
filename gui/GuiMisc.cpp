/*
 * Creates and adjusts Win32 controls, looks up shell icons and changes the tray icon, mostly by
 * filling one structure and sending it. A custom control gets its font first and is then
 * registered; if it has a destroy callback, its window procedure is replaced and a heap record
 * attached to the window keeps the old one until WM_NCDESTROY. The icon lookups share a cache, a
 * generic icon and a replaceable query function, used under one mutex. The tray functions modify
 * an icon named by owner window and id, so it must have been added before.
 */
#include "gui/GuiMisc.h"

#include <shellapi.h>

#include <mutex>
#include <vector>

#include "core/misc.h"
#include "gui/model/FilesTab.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

// Names the window property that links a control to its record; storing, reading and removing must
// use the same name.
const wchar_t kGadgetInfoProp[] = L"GadgetInfo";

// Exists only for controls with a destroy callback. The window owns it from registration until its
// last message.
struct CustomGadgetRec {
  WNDPROC OldProc = nullptr;
  GadgetDestroyCallback OnDestroy = nullptr;
  int Number = -1;
};

// The extension is lower-case and has no dot. The icon belongs to the cache, so a caller who got
// it from there must not destroy it.
struct FileIconEntry {
  std::string Extension;
  HICON Icon;
};

std::mutex gIconMutex;
std::vector<FileIconEntry> gFileIconCache;

// With SHGFI_USEFILEATTRIBUTES the shell goes by the name alone, so ".txt" is enough and no such
// file need exist. The caller owns the returned icon.
HICON ShellFileIcon(const std::wstring& dotted) {
  SHFILEINFOW info{};
  if (!SHGetFileInfoW(dotted.c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                      SHGFI_ICON | SHGFI_USEFILEATTRIBUTES | SHGFI_SMALLICON))
    return nullptr;
  return info.hIcon;
}

FileIconQuery gIconQuery = &ShellFileIcon;

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

}  // namespace

HWND Gui_RegisterCustomGadget(HWND hwnd, int number, GadgetDestroyCallback on_destroy, const ControlOpsRec* ops) {
  if (!hwnd || number < -1) return nullptr;
  ControlOpsRec table;  // a private copy, or all entries empty
  if (ops) table = *ops;
  // The registered number replaces the requested one, so the destroy callback later gets the
  // number that is in use. A failed registration leaves before the window procedure is touched.
  number = Win_RegisterControl(hwnd, number, &table);
  if (number == -1) return nullptr;
  if (on_destroy) {
    auto* rec = new CustomGadgetRec;
    rec->OldProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
    rec->OnDestroy = on_destroy;
    rec->Number = number;
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Gui_CustomGadgetWndProc));
    SetPropW(hwnd, kGadgetInfoProp, rec);
  }
  return hwnd;
}

// Passes messages on to the control's former procedure, or to the system default when there is no
// record.
LRESULT CALLBACK Gui_CustomGadgetWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* rec = static_cast<CustomGadgetRec*>(GetPropW(hwnd, kGadgetInfoProp));
  // Copied out first because the record may be deleted below, while WM_NCDESTROY must still reach
  // the old procedure.
  WNDPROC old = rec ? rec->OldProc : nullptr;
  // This is the last message a window receives, so nothing can ask for the record afterwards. The
  // callback runs before the record is freed because it needs the number.
  if (msg == WM_NCDESTROY && rec) {
    if (rec->OnDestroy) rec->OnDestroy(rec->Number);
    RemovePropW(hwnd, kGadgetInfoProp);
    delete rec;
  }
  return old ? CallWindowProcW(old, hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

HWND Gui_CreateCustomGadget(int number, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w,
                            int h, DWORD ex_style, GadgetDestroyCallback on_destroy, const ControlOpsRec* ops) {
  HWND hwnd = CreateWindowExW(ex_style, cls, plat::Wide(text).c_str(), style, x, y, w, h, Win_GadgetList(), nullptr,
                              Instance(), nullptr);
  if (!hwnd) return nullptr;
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(Win_DefaultFont()), TRUE);
  return Gui_RegisterCustomGadget(hwnd, number, on_destroy, ops);
}

HWND Gui_CreateRebar(HWND parent, HWND first_toolbar, HWND second_child) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_COOL_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  HWND rebar = CreateWindowExW(WS_EX_TOOLWINDOW, REBARCLASSNAMEW, nullptr,
                               WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | RBS_VARHEIGHT | CCS_NODIVIDER, 0, 0, 0, 0,
                               parent, nullptr, Instance(), nullptr);
  if (!rebar) return nullptr;
  REBARINFO info{};
  info.cbSize = sizeof info;
  SendMessageW(rebar, RB_SETBARINFO, 0, reinterpret_cast<LPARAM>(&info));
  DWORD size = static_cast<DWORD>(SendMessageW(first_toolbar, TB_GETBUTTONSIZE, 0, 0));
  // The answer packs the button's width in the low word and its height in the high word:
  // 0x00180017 means 23 by 24. Both bands take that height as their minimum.
  UINT height = HIWORD(size);
  struct Band {
    HWND Child;
    UINT MinWidth;
    UINT Width;
  } bands[] = {{first_toolbar, 30, 7000}, {second_child, 170, 100}};
  for (const Band& b : bands) {
    REBARBANDINFOW band{};
    band.cbSize = sizeof band;
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE | RBBIM_SIZE;
    band.fStyle = RBBS_CHILDEDGE | RBBS_NOGRIPPER;
    band.hwndChild = b.Child;
    band.cxMinChild = b.MinWidth;
    band.cyMinChild = height;
    band.cx = b.Width;
    // Index -1 appends, so the bands stand in the order of the array.
    SendMessageW(rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&band));
  }
  return rebar;
}

// Affects only the last button: with five buttons that is index 4. An empty toolbar or a separator
// in that place is left unchanged.
int Gui_SetToolbarDropDown(HWND toolbar, uint8_t whole) {
  int count = static_cast<int>(SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0));
  if (count <= 0) return 0;
  TBBUTTON button{};
  if (!SendMessageW(toolbar, TB_GETBUTTON, count - 1, reinterpret_cast<LPARAM>(&button))) return 0;
  if (button.fsStyle & BTNS_SEP) return 0;
  button.fsStyle |= BTNS_DROPDOWN;
  if (whole) button.fsStyle |= BTNS_WHOLEDROPDOWN;
  // The style is changed by removing the button and inserting the altered copy at the same index,
  // which carries over its command, image and state.
  SendMessageW(toolbar, TB_DELETEBUTTON, count - 1, 0);
  SendMessageW(toolbar, TB_INSERTBUTTONW, count - 1, reinterpret_cast<LPARAM>(&button));
  return 0;
}

HWND Gui_CreateToolTip(HWND owner, HWND control, const std::string& tip, const std::string& title, int icon) {
  HWND tt = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, L"", WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0, 0,
                            owner, nullptr, Instance(), nullptr);
  if (!tt) return nullptr;
  std::wstring text = plat::Wide(tip);
  TTTOOLINFOW ti{};
  // Older common controls refuse the full structure size, and the tool would then not be added.
  ti.cbSize = TTTOOLINFOW_V2_SIZE;  // without the trailing reserved field
  // The tool is identified by the control's handle instead of a rectangle, and the tooltip watches
  // the control's mouse messages itself, so the owner needn't relay them.
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = owner;
  ti.uId = reinterpret_cast<UINT_PTR>(control);
  ti.hinst = Instance();
  ti.lpszText = text.data();
  SendMessageW(tt, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  if (!title.empty()) {
    std::wstring t = plat::Wide(title);
    SendMessageW(tt, TTM_SETTITLEW, static_cast<WPARAM>(icon), reinterpret_cast<LPARAM>(t.c_str()));
  }
  return tt;
}

int Gui_UpdateToolTip(HWND tooltip, HWND owner, HWND control, const std::string& tip, const std::string& title,
                      int icon) {
  std::wstring t = plat::Wide(title);
  // Sent even for an empty title, which removes an earlier one.
  SendMessageW(tooltip, TTM_SETTITLEW, static_cast<WPARAM>(icon), reinterpret_cast<LPARAM>(t.c_str()));
  std::wstring text = plat::Wide(tip);
  TTTOOLINFOW ti{};
  ti.cbSize = TTTOOLINFOW_V2_SIZE;
  // Owner and control together identify the tool, so they must be the pair given to
  // Gui_CreateToolTip.
  ti.hwnd = owner;
  ti.uId = reinterpret_cast<UINT_PTR>(control);
  ti.hinst = Instance();
  ti.lpszText = text.data();
  SendMessageW(tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  return 0;
}

// Measures with the control's own font. The result is 0 without a control, device context or font,
// and -1 when measuring fails.
int Gui_GetTextWidth(HWND control, const std::string& text) {
  if (!control) return 0;
  HDC dc = GetDC(control);
  if (!dc) return 0;
  int width = 0;
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  if (font) {
    HGDIOBJ old = SelectObject(dc, font);
    std::wstring w = plat::Wide(text);
    SIZE size{};
    width = GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size) ? size.cx : -1;
    // The old font goes back before the context is released; a font still selected in a context
    // can't be deleted properly.
    SelectObject(dc, old);
  }
  ReleaseDC(control, dc);
  return width;
}

namespace {

HICON ShellGenericIcon() {
  HICON small = nullptr;
  return ExtractIconExW(L"shell32.dll", 0, nullptr, &small, 1) > 0 ? small : nullptr;
}

// The caller holds gIconMutex.
HICON QueryLocked(const std::string& ext) {
  HICON icon = gIconQuery(L"." + plat::Wide(ext));
  return icon ? icon : ShellGenericIcon();
}

HICON gGenericIcon = nullptr;  // kept with the cache

}  // namespace

// Takes the mutex for the query function, which may be replaced at run time; the cache is neither
// read nor filled.
HICON Gui_QueryFileTypeIcon(const std::string& extension) {
  const std::string ext = Text_Lower(extension);
  std::lock_guard<std::mutex> g(gIconMutex);
  return QueryLocked(ext);
}

HICON Gui_GetFileTypeIcon(const std::string& extension) {
  std::string ext = Text_Lower(extension);
  std::lock_guard<std::mutex> g(gIconMutex);
  // Searched before the size limit is tested, so known extensions keep their icons when the cache
  // is full. With 256 entries stored, a new extension gets the shared generic icon.
  for (const FileIconEntry& e : gFileIconCache)
    if (e.Extension == ext) return e.Icon;
  if (!FileIcon_ExtensionUsable(ext) || gFileIconCache.size() >= kFileIconCacheMax) {
    if (!gGenericIcon) gGenericIcon = ShellGenericIcon();
    return gGenericIcon;
  }
  HICON icon = QueryLocked(ext);
  // A failed lookup is not stored, so the next call for that extension asks again.
  if (icon) gFileIconCache.push_back({ext, icon});
  return icon;
}

// Null restores the shell query, and the returned function lets the caller put the former one
// back. Icons already cached stay in use.
FileIconQuery Gui_SetFileIconQuery(FileIconQuery query) {
  std::lock_guard<std::mutex> g(gIconMutex);
  FileIconQuery old = gIconQuery;
  gIconQuery = query ? query : &ShellFileIcon;
  return old;
}

// Compares rectangles only, so a point where another window covers this one still counts. The
// right and bottom edges lie outside.
bool Gui_IsCursorInWindow(HWND hwnd) {
  RECT rc;
  POINT pt;
  if (!GetWindowRect(hwnd, &rc) || !GetCursorPos(&pt)) return false;
  return PtInRect(&rc, pt) != FALSE;
}

int Tray_ShowIcon(UINT id, HWND owner) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner;
  nid.uID = id;
  nid.uFlags = NIF_STATE;
  // The mask selects the hidden bit and the zero state clears it, which makes the icon visible.
  nid.dwStateMask = NIS_HIDDEN;
  nid.dwState = 0;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) ? 1 : 0;
}

int Tray_SetTip(UINT id, HWND owner, const std::string& tip) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner;
  nid.uID = id;
  nid.uFlags = NIF_TIP;
  lstrcpynW(nid.szTip, plat::Wide(tip).c_str(), ARRAYSIZE(nid.szTip));
  return Shell_NotifyIconW(NIM_MODIFY, &nid) ? 1 : 0;
}

int Tray_ShowBalloon(UINT id, HWND owner, const std::string& title, const std::string& text, UINT timeout_ms,
                     DWORD flags) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner;
  nid.uID = id;
  nid.uVersion = NOTIFYICON_VERSION;
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
  nid.uFlags = NIF_INFO;
  std::wstring t = plat::Wide(text);
  std::wstring ti = plat::Wide(title);
  lstrcpynW(nid.szInfo, t.c_str(), 256);        // 255 characters and the terminator
  lstrcpynW(nid.szInfoTitle, ti.c_str(), 64);   // 63 characters and the terminator
  // Shares its storage with uVersion, so it may be set only after NIM_SETVERSION has been sent;
  // set earlier, it would be taken for the version.
  nid.uTimeout = timeout_ms;
  nid.dwInfoFlags = flags;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) ? 1 : 0;
}

}  // namespace vk
