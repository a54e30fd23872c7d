/*
 * Builds the program's main window with its menu, toolbars, status bar, torrent list, splitter and
 * detail pages, and later reads their layout back so it can be saved. Window_OpenMainWindow does
 * the building in one fixed order: common resources first, then the window, its bars, the lists
 * and pages, and last the window procedures and the callback. New controls land in whatever parent
 * Win_UseGadgetList named last, so the calls that switch it are part of that order. Handles go
 * into the shared GuiState, which the window procedures and the later functions read. Saved
 * geometry comes from MainWin(), is clamped in place and is then applied to the controls.
 */
#include "gui/Window.h"

#include <shellapi.h>

#include <string>
#include <vector>

#include "core/Constant.h"
#include "gui/model/WindowTables.h"
#include "gui/App.h"
#include "gui/Controls_CB.h"
#include "gui/GuiMisc.h"
#include "gui/WinLayer.h"
#include "platform/msgbox.h"
#include "platform/win32/wide.h"

namespace vk {

GuiStateRec GuiState;
// Hooks filled in from elsewhere; a hook may be null, so it is tested before it is called.
WindowEnvRec WindowEnv;

namespace {

// Has the value of OLE's DROPEFFECT_MOVE, so the torrent list accepts a row drag as a move.
constexpr DWORD kDropEffectMove = 2;
constexpr int kPrivateRowDrag = 3;

// Returns the loaded state when GuiState.MainWin is set, else a static set of defaults built on
// the first call. The result is a reference, so the clamping done while the window opens changes
// the stored values themselves.
MainWinState& MainWin() {
  static MainWinState defaults = [] {
    MainWinState s;
    s.WinX = 100;
    s.WinY = 100;
    s.WinW = 700;
    s.WinH = 400;
    s.SplitterPos = 120;
    return s;
  }();
  return GuiState.MainWin ? *GuiState.MainWin : defaults;
}

// Shows the message and ends the process with exit code 0. Because it never returns, callers may
// use the handle they tested without a second check.
[[noreturn]] void Fail(const char* what) {
  plat::Ui_MessageBox(kTitle, std::string(kCreateErrorPrefix) + what, plat::MB_IconError);
  ExitProcess(0);
}

HFONT MakeFont(int points, bool bold) {
  // Points become pixels through the screen's vertical resolution. The minus sign asks CreateFontW
  // for character height without internal leading: 8 points at 96 dpi is 8 * 96 / 72, rounded to
  // 11, so the height is -11.
  HDC dc = GetDC(nullptr);
  int height = -MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72);
  ReleaseDC(nullptr, dc);
  return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// Font numbers other than 2 and 3 give null, which SetFont ignores, so such a control keeps the
// default font it was created with.
HFONT FontOf(uint8_t n) {
  if (n == 2) return GuiState.Font2;
  if (n == 3) return GuiState.Font3;
  return nullptr;
}

void SetFont(HWND h, HFONT f) {
  if (h && f) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
}

// Appends the pack icon to the list and returns its index there, which need not equal the pack
// number. Without a list or an icon it returns -1, and callers must handle that.
int AddIcon(HIMAGELIST list, int image) {
  HICON icon = Gui_PackIcon(image);
  if (!list || !icon) return -1;
  return ImageList_ReplaceIcon(list, -1, icon);
}

// --- menus ---------------------------------------------------------------------

void AppendItem(HMENU menu, const MenuItemDef& d) {
  // Holds the converted text until InsertMenuItemW has run, since dwTypeData only points into it.
  std::wstring text = plat::Wide(d.Text);
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  if (d.Kind == MenuKind::Bar) {
    mi.fMask = MIIM_FTYPE;
    mi.fType = MFT_SEPARATOR;
  } else {
    mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
    mi.fType = d.Kind == MenuKind::Radio ? MFT_RADIOCHECK : MFT_STRING;
    mi.wID = static_cast<UINT>(d.Id);
    mi.dwTypeData = text.data();
  }
  // TRUE makes the second argument a position rather than a command id; the current item count as
  // position appends the item.
  InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &mi);
}

void AppendSub(HMENU menu, HMENU sub, const char* title) {
  std::wstring text = plat::Wide(title);
  AppendMenuW(menu, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(sub), text.c_str());
}

// Turns a flat list of definitions into a menu tree. For a bar, each Title opens a new top-level
// popup and the items after it go there; items before the first Title are dropped because current
// is still null. For a popup, items go straight into the root. Example for a bar: Title, item,
// SubMenu, item, EndSubMenu, item puts the first and last items in the title's popup and the
// middle one in its submenu. The caller gets the handle, or null when the root could not be
// created.
HMENU BuildFrom(std::span<const MenuItemDef> items, bool bar) {
  HMENU root = bar ? CreateMenu() : CreatePopupMenu();
  if (!root) return nullptr;
  std::vector<std::pair<HMENU, const char*>> stack;  // open submenus
  HMENU current = bar ? nullptr : root;
  for (const MenuItemDef& d : items) {
    switch (d.Kind) {
      case MenuKind::Title:
        current = CreatePopupMenu();
        AppendSub(root, current, d.Text);
        break;
      case MenuKind::SubMenu: {
        HMENU sub = CreatePopupMenu();
        // Remembers the parent menu so that the matching EndSubMenu can go on filling it after the
        // submenu.
        stack.emplace_back(current, d.Text);
        AppendSub(current, sub, d.Text);
        current = sub;
        break;
      }
      case MenuKind::EndSubMenu:
        // An EndSubMenu without an open submenu is ignored.
        if (!stack.empty()) {
          current = stack.back().first;
          stack.pop_back();
        }
        break;
      default:
        if (current) AppendItem(current, d);
        break;
    }
  }
  return root;
}

// --- lists ---------------------------------------------------------------------

int AlignFormat(char a) { return a == 'R' ? LVCFMT_RIGHT : a == 'C' ? LVCFMT_CENTER : LVCFMT_LEFT; }

// index is the position asked for, while sub_item says which data the column shows. They are
// separate so that columns can be inserted out of order.
void InsertColumn(HWND list, int index, int sub_item, const ColumnDef& c) {
  std::wstring title = plat::Wide(c.Title);
  LVCOLUMNW col{};
  col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
  col.fmt = AlignFormat(c.Align);
  col.cx = c.Width;
  col.pszText = title.data();
  col.iSubItem = sub_item;
  SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&col));
}

// Applies the saved widths and the saved column order to a list whose columns are already in
// place. Widths that Columns_UseSavedWidth turns down leave the column as it was inserted, and an
// order that fails Columns_IsValidOrder is dropped as a whole. count must not exceed M, because
// the span covers count entries of the order array.
template <size_t N, size_t M>
void ApplySaved(HWND list, const std::array<int16_t, N>& widths, const std::array<int32_t, M>& order, size_t count) {
  for (size_t i = 0; i < count && i < N; ++i)
    if (Columns_UseSavedWidth(widths[i])) SendMessageW(list, LVM_SETCOLUMNWIDTH, i, widths[i]);
  std::span<const int32_t> o(order.data(), count);
  if (Columns_IsValidOrder(o))
    SendMessageW(list, LVM_SETCOLUMNORDERARRAY, count, reinterpret_cast<LPARAM>(o.data()));
}

// LVS_SHAREIMAGELISTS keeps a list from destroying its image lists when it is destroyed, so their
// lifetime is up to this code.
constexpr DWORD kListStyle =
    WS_TABSTOP | WS_CLIPSIBLINGS | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | LVS_SHAREIMAGELISTS;
constexpr DWORD kListExStyle = LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP;
constexpr DWORD kListExtras = LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP | LVS_EX_GRIDLINES;

HWND CreateList(int number, DWORD style, int x, int y, int w, int h) {
  HWND list = Win_CreateControl(number, WC_LISTVIEWW, "", style, x, y, w, h, WS_EX_CLIENTEDGE);
  if (list) SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, kListExStyle, kListExStyle);
  return list;
}

// A mask of 0 makes the message replace the whole set of extended styles. The current ones are
// therefore read first and combined with the new ones, or full-row selection and header dragging
// would be lost.
void AddExStyle(HWND list, DWORD ex) {
  DWORD cur = static_cast<DWORD>(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, cur | ex);
}

// Makes sure the list has a small image list and returns it. With replace false an existing one is
// kept and the size arguments go unused; with replace true a new one takes its place.
HIMAGELIST GiveImageList(HWND list, int cx, int cy, int initial, int grow, bool replace) {
  HIMAGELIST old = reinterpret_cast<HIMAGELIST>(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0));
  if (old && !replace) return old;
  HIMAGELIST il = ImageList_Create(cx, cy, ILC_COLOR32 | ILC_MASK, initial, grow);
  SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(il));
  // Destroyed only after the new list is set, so the control never refers to a dead image list.
  if (old && replace) ImageList_Destroy(old);
  return il;
}

// --- toolbars --------------------------------------------------------------------

constexpr DWORD kToolbarStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS |
                                TBSTYLE_WRAPABLE | CCS_NODIVIDER | CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_TOP;

// Creates an empty toolbar for 24 by 24 images in 28 by 28 buttons. The CCS_NORESIZE and
// CCS_NOPARENTALIGN styles stop it from placing itself along the parent's edge, which leaves its
// position to the rebar.
HWND CreateToolbar(HWND parent) {
  HWND tb = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, kToolbarStyle, 0, 0, 0, 0, parent, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (!tb) return nullptr;
  // The toolbar has to know the size of TBBUTTON before buttons are added, as it uses that to tell
  // versions of the structure apart.
  SendMessageW(tb, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  SendMessageW(tb, TB_SETBITMAPSIZE, 0, MAKELONG(24, 24));
  HIMAGELIST il = ImageList_Create(24, 24, ILC_COLOR32 | ILC_MASK, 8, 2);
  SendMessageW(tb, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(il));
  SendMessageW(tb, TB_SETBUTTONSIZE, 0, MAKELONG(28, 28));
  SendMessageW(tb, TB_SETMAXTEXTROWS, 0, 0);  // button texts serve as tooltips
  SendMessageW(tb, TB_AUTOSIZE, 0, 0);
  return tb;
}

// Adds one button, or a separator when id is 0. A missing icon gives a button without an image, so
// the command can still be reached.
void AddButton(HWND tb, int id, int image, const char* tip) {
  TBBUTTON b{};
  if (id == 0) {
    b.fsStyle = BTNS_SEP;
  } else {
    HIMAGELIST il = reinterpret_cast<HIMAGELIST>(SendMessageW(tb, TB_GETIMAGELIST, 0, 0));
    int index = AddIcon(il, image);
    b.iBitmap = index >= 0 ? index : I_IMAGENONE;
    b.idCommand = id;
    b.fsState = TBSTATE_ENABLED;
    b.fsStyle = BTNS_BUTTON;
    if (tip && *tip) {
      std::wstring w = plat::Wide(tip);
      w.push_back(L'\0');  // the string list ends with two zeros
      // The toolbar copies the string into its own pool and returns the index there, and that
      // index is what the button stores.
      b.iString = SendMessageW(tb, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(w.c_str()));
    } else {
      b.iString = -1;
    }
  }
  SendMessageW(tb, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&b));
}

// A null handle gives 0, so a bar that was not created takes no room in the layout sums.
int WindowHeight(HWND h) {
  RECT rc{};
  if (h) GetWindowRect(h, &rc);
  return rc.bottom - rc.top;
}

// The client area of a Win32 window already leaves the menu bar out.
int MenuHeight() { return 0; }

// Each edge is the right-hand x coordinate of one field. It is called once by hand when the bar is
// made and then by the window layer after each resize.
void StatusFields(HWND sb, int width) {
  std::array<int, 4> edges = StatusBar_FieldEdges(width);
  SendMessageW(sb, SB_SETPARTS, edges.size(), reinterpret_cast<LPARAM>(edges.data()));
}

// Creates one label, image, link or panel from its definition in the current gadget list. The
// texts without a prefix use SS_NOPREFIX so that an ampersand in a value is shown and not taken as
// an underline mark. SS_NOTIFY lets the plain texts report clicks, which a static control
// otherwise keeps to itself.
void CreateStatic(const StaticDef& d) {
  HWND h = nullptr;
  switch (d.Kind) {
    case StaticKind::Image:
      h = Win_CreateImage(d.Id, d.X, d.Y, d.W, d.H, nullptr, WS_EX_TRANSPARENT);
      break;
    case StaticKind::Link:
      h = Win_CreateHyperLink(d.Id, d.X, d.Y, d.W, d.H, d.Text, kInfoLinkColor, kInfoLinkHoverColor, false);
      Win_SetControlToolTip(d.Id, kInfoLinkTip);
      break;
    case StaticKind::CentredHeader:
      h = Win_CreateControl(d.Id, L"Static", d.Text, WS_VISIBLE | SS_CENTER, d.X, d.Y, d.W, d.H);
      break;
    case StaticKind::TextNoPrefix:
      h = Win_CreateControl(d.Id, L"Static", d.Text, WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY, d.X,
                            d.Y, d.W, d.H);
      break;
    case StaticKind::Panel:
      h = Win_CreateControl(d.Id, L"Static", d.Text, WS_VISIBLE | WS_CLIPCHILDREN, d.X, d.Y, d.W, d.H,
                            WS_EX_CONTROLPARENT);
      break;
    case StaticKind::Text:
      h = Win_CreateControl(d.Id, L"Static", d.Text, WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOTIFY, d.X, d.Y, d.W, d.H);
      break;
  }
  SetFont(h, FontOf(d.Font));
}

// Makes a page from the system dialog class. WS_EX_CONTROLPARENT lets Tab key navigation enter its
// children, and the forwarding passes their events up to the main window. The 100 by 100 size is
// only a start value.
HWND CreatePage(HWND tab, bool visible) {
  // Under a theme the pages' texts are transparent: the page paints its
  // background under its children too, or a text would keep what was on
  // the screen under it.
  const DWORD clip = GuiState.DrawThemeParentBackgroundFn ? 0 : WS_CLIPCHILDREN;
  HWND page = CreateWindowExW(WS_EX_CONTROLPARENT, L"#32770", L"",
                              WS_CHILD | clip | WS_CLIPSIBLINGS | (visible ? WS_VISIBLE : 0), 0, 0, 100, 100, tab,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  Win_ForwardEvents(page);
  return page;
}

}  // namespace

// Creates the shared fonts and brushes and sets the default font. Each resource is made only while
// its slot is empty, so a second call leaks nothing. It must run before controls are created,
// because they take the default font at that moment.
void Gui_CreateResources() {
  if (!GuiState.Font2) GuiState.Font2 = MakeFont(10, true);
  if (!GuiState.Font3) GuiState.Font3 = MakeFont(8, false);
  if (!GuiState.GuiFont) {
    GuiState.GuiFont = MakeFont(8, false);
    if (!GuiState.GuiFont) GuiState.GuiFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  }
  if (!GuiState.NullBrush) GuiState.NullBrush = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
  if (!GuiState.InfoHeaderBrush) GuiState.InfoHeaderBrush = CreateSolidBrush(RGB(224, 224, 224));
  if (GuiState.WindowsVersion > 50 && !GuiState.DrawThemeParentBackgroundFn) {
    // Only while a theme draws the windows: without one (classic look, or a
    // Wine without a theme) the parent paints nothing and the page would
    // keep whatever was on the screen.
    if (HMODULE theme = LoadLibraryW(L"uxtheme.dll")) {
      // Both functions are looked up at run time, and the library is not released, so the stored
      // pointer stays valid. A null DrawThemeParentBackgroundFn also serves as the sign for "no
      // theme", which CreatePage tests to choose its clipping style.
      auto themed = reinterpret_cast<BOOL(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(theme, "IsAppThemed")));
      if (themed && themed())
        GuiState.DrawThemeParentBackgroundFn = reinterpret_cast<HRESULT(WINAPI*)(HWND, HDC, const RECT*)>(
            reinterpret_cast<void*>(GetProcAddress(theme, "DrawThemeParentBackground")));
    }
  }
  Win_SetDefaultFont(GuiState.GuiFont);
}

// Images of the pack that start-up loaded; null before that or when missing.
HICON Gui_PackIcon(int image) { return App_PackIcon(image); }

// Draws a two-pixel-high etched line, grey above and white below. The caller owns the returned
// bitmap; null means that a GDI object could not be created.
HBITMAP Gui_CreateSeparatorImage(int w) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // Made compatible with the screen and not with dc, because a fresh memory DC holds a monochrome
  // bitmap and would give a black and white result.
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, 2);
  ReleaseDC(nullptr, screen);
  if (!dc || !bmp) {
    if (dc) DeleteDC(dc);
    if (bmp) DeleteObject(bmp);
    return nullptr;
  }
  HGDIOBJ old = SelectObject(dc, bmp);
  RECT top{0, 0, w, 1}, bottom{0, 1, w, 2};
  HBRUSH grey = CreateSolidBrush(RGB(128, 128, 128));
  FillRect(dc, &top, grey);
  FillRect(dc, &bottom, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  DeleteObject(grey);
  // The bitmap must be out of the DC before it is handed on, as it cannot be selected into another
  // one while still in this one.
  SelectObject(dc, old);
  DeleteDC(dc);
  return bmp;
}
// The pack holds icons only; the donation picture is left out until it is shown as one.
HBITMAP Gui_PackBitmap(int) { return nullptr; }

HMENU Window_BuildMenu(int number, bool bar) {
  if (number == kMenuMain) return BuildFrom(MainMenuItems(), bar);
  return BuildFrom(PopupMenuItems(number), bar);
}

// Numbers that already have a menu are skipped, so a repeated call neither replaces nor leaks
// them.
void Window_CreatePopupMenus() {
  for (int n = kMenuSearchEngine; n <= kMenuOnOff; ++n)
    if (!Win_Menu(n)) Win_RegisterMenu(n, Window_BuildMenu(n, false));
}

// Creates the whole main window, hidden, and returns 0. A missing window, menu, command toolbar or
// status bar ends the process through Fail; the search toolbar alone may be absent, so later steps
// test tb3.
int Window_OpenMainWindow() {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_COOL_CLASSES | ICC_BAR_CLASSES | ICC_TAB_CLASSES |
                                           ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  // Registers the common control classes, without which creating the toolbars, lists and tabs
  // below could fail.
  InitCommonControlsEx(&icc);
  Gui_CreateResources();
  MainWinState& mw = MainWin();

  // 1. Geometry in range of the primary desktop.
  MainWin_ClampGeometry(mw, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));

  // 2-4. The window, hidden, with its saved placement.
  uint32_t flags = WinF_Invisible | WinF_Caption | WinF_SystemMenu | WinF_SizeGadget | WinF_MinimizeGadget |
                   WinF_MaximizeGadget;
  // State is the flags field of a saved WINDOWPLACEMENT, as its use below shows, and bit 2 there
  // is WPF_RESTORETOMAXIMIZED.
  if (mw.State & 2) flags |= WinF_Maximize;
  HWND w = Win_OpenWindow(kWinMain, mw.WinX, mw.WinY, mw.WinW, mw.WinH, kTitle, flags);
  if (!w) Fail(kCreateErrorWindow);
  GuiState.MainWindowHandle = w;
  DragAcceptFiles(w, TRUE);
  Win_SetSmoothResize(kWinMain);
  Win_SetSizeLimits(kWinMain, kMainMinW, kMainMinH, kMainMaxW, kMainMaxH);
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  GetWindowPlacement(w, &wp);
  wp.flags = static_cast<UINT>(mw.State);
  // Keeps the window hidden while it is being filled. The normal rectangle wants edges, not sizes:
  // the defaults 100, 100, 700, 400 become 100, 100, 800, 500.
  wp.showCmd = SW_HIDE;
  wp.ptMaxPosition = {0, 0};
  wp.rcNormalPosition = {mw.WinX, mw.WinY, mw.WinX + mw.WinW, mw.WinY + mw.WinH};
  SetWindowPlacement(w, &wp);

  // 5. Menu and shortcuts.
  HMENU menu = Window_BuildMenu(kMenuMain, true);
  if (!menu || !SetMenu(w, menu)) Fail(kCreateErrorMenu);
  Win_RegisterMenu(kMenuMain, menu);
  for (const ShortcutDef& s : MainShortcuts()) Win_AddShortcut(kWinMain, s.Key, s.Ctrl, s.Command);

  // 6. Command toolbar.
  Win_UseGadgetList(w);
  HWND tb = CreateToolbar(w);
  if (!tb) Fail(kCreateErrorToolbar);
  for (const ToolButtonDef& b : CommandToolbarButtons()) AddButton(tb, b.Id, b.Image, b.Tip);
  SendMessageW(tb, TB_AUTOSIZE, 0, 0);
  Win_RegisterToolbar(kToolbarCommands, tb);

  // 7. Search toolbar with the search box in its indent.
  HWND tb3 = CreateToolbar(w);
  if (tb3) {
    SendMessageW(tb3, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_DRAWDDARROWS);
    // The indent moves the first button right by the width of the search box, which leaves the
    // space at x = 0 free for the edit control created next.
    SendMessageW(tb3, TB_SETINDENT, kSearchBoxWidth, 0);
    Win_UseGadgetList(tb3);
    Win_CreateControl(kCtlSearchBox, L"Edit", "", WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 0, 5, kSearchBoxWidth, 20,
                      WS_EX_CLIENTEDGE);
    // Back to the main window, or the controls created next would become children of the toolbar.
    Win_UseGadgetList(w);
    AddButton(tb3, kCmdSearch, kSearchButtonImage, nullptr);
    Gui_SetToolbarDropDown(tb3, 0);
    Win_ForwardEvents(tb3, false);
    Win_RegisterToolbar(kToolbarSearch, tb3);
  }

  // 8. Rebar of both toolbars.
  GuiState.RebarHwnd = Gui_CreateRebar(w, tb, tb3);
  if (tb3) Win_SubclassControl(tb3, &Window_SearchBarWndProc);

  // 9. No torrent is selected yet.
  for (int id : kStateButtons) SendMessageW(tb, TB_ENABLEBUTTON, id, FALSE);

  // 10. Status bar with the port icon.
  HWND sb = CreateWindowExW(0, STATUSCLASSNAMEW, nullptr, WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0, w,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!sb) Fail(kCreateErrorStatusBar);
  RECT client;
  GetClientRect(w, &client);
  Win_RegisterStatusBar(kStatusBarMain, sb, &StatusFields);
  // The registered function runs only after a resize, so the first layout of the fields is done
  // here.
  StatusFields(sb, client.right);
  Win_ForwardEvents(sb, false);
  Win_UseGadgetList(sb);
  HWND port = Win_CreateImage(kCtlPortIcon, kPortIconX, kPortIconY, 16, 16, nullptr);
  if (port) {  // the port states are icons of the pack
    const LONG_PTR style = GetWindowLongPtrW(port, GWL_STYLE);
    // The static type is a number in the low bits and not a set of flags, so the old type is
    // cleared first. Or-ing SS_ICON (3) onto SS_BITMAP (14), for example, would give 15, a
    // different type.
    SetWindowLongPtrW(port, GWL_STYLE, (style & ~static_cast<LONG_PTR>(SS_TYPEMASK)) | SS_ICON);
  }
  Win_UseGadgetList(w);
  GuiState.PortIconTooltip = Gui_CreateToolTip(w, port, "", "", 0);

  // 11-14. Torrent list.
  HWND list = CreateList(kCtlTorrentList, WS_VISIBLE | kListStyle, 0, 0, 100, 200);
  GuiState.TorrentListHwnd = list;
  auto columns = TorrentListColumns();
  InsertColumn(list, 0, 0, columns[0]);
  SetFont(list, GuiState.Font3);
  Win_EnablePrivateDrop(kCtlTorrentList, kPrivateRowDrag, kDropEffectMove);
  Win_EnableDropFiles(kCtlTorrentList);
  GuiState.StateImageList = GiveImageList(list, 16, 16, 10, 2, false);
  // Pack images 19 to 26 fill IconSlots 0 to 7 with their image list indexes, so image 21 is found
  // through slot 2. An icon that is missing leaves its slot unchanged.
  for (int image = 19; image <= 26; ++image) {
    int index = AddIcon(GuiState.StateImageList, image);
    if (index >= 0) GuiState.IconSlots[static_cast<size_t>(image - 19)] = index;
  }
  AddExStyle(list, kListExtras);
  for (size_t i = 1; i < columns.size(); ++i) InsertColumn(list, static_cast<int>(i), static_cast<int>(i), columns[i]);
  // Comes after the last column is inserted, because the order message has to cover every column
  // of the list.
  ApplySaved(list, mw.TorrentListColumn, mw.TorrentListOrder, columns.size());
  GuiState.TorrentListHeader = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));

  // 15. Detail tab control.
  HWND tab = Gui_CreateCustomGadget(kCtlTabs, WC_TABCONTROLW, "",
                                    WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_TABSTOP | TCS_TOOLTIPS, 0, 0, 100,
                                    100, WS_EX_CONTROLPARENT, nullptr, nullptr);

  // 16. Splitter: list above, tabs below keeping their height.
  int tb_h = WindowHeight(tb), sb_h = WindowHeight(sb);
  // Provisional height, measured with the command toolbar alone; step 25 corrects it with the real
  // rebar height. The splitter starts at x = 2 and is 4 narrower than the client area, which
  // leaves 2 pixels free on each side.
  int split_h = client.bottom - MenuHeight() - tb_h - sb_h;
  Win_CreateSplitter(kCtlSplitter, 2, tb_h, client.right - 4, split_h, list, tab, SplitF_SecondFixed);
  Win_SetSplitterMinSizes(kCtlSplitter, 100, 100);
  mw.SplitterPos = MainWin_ClampSplitter(mw.SplitterPos);
  Win_SetSplitterPos(kCtlSplitter, mw.SplitterPos);

  // 17-21. The seven pages.
  TabPanelRec& tp = GuiState.TabPanels;
  tp = TabPanelRec{};
  tp.Hwnd = tab;
  Win_UseGadgetList(tab);
  auto pages = TabPages();
  for (size_t i = 0; i < pages.size(); ++i) {
    HWND page = nullptr;
    // The page built for each index has to match the entry of TabPages() that gives its caption
    // and icon. Only page 0 starts visible.
    switch (i) {
      case 0: page = CreatePage(tab, true); break;
      case 1: page = CreateList(kCtlTrackerList, kListStyle | LVS_SINGLESEL, 0, 0, 200, 100); break;
      case 2: page = CreateList(kCtlPeerList, kListStyle | LVS_SINGLESEL, 0, 0, 200, 100); break;
      case 3: page = CreateList(kCtlFileList, kListStyle, 0, 0, 200, 100); break;
      case 4: page = CreateList(kCtlPieceList, kListStyle | LVS_SINGLESEL, 0, 0, 200, 100); break;
      case 5: page = CreatePage(tab, false); break;
      case 6: {
        page = Win_CreateControl(kCtlLogList, WC_LISTVIEWW, "",
                                 WS_TABSTOP | WS_CLIPSIBLINGS | LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_SINGLESEL |
                                     LVS_SHAREIMAGELISTS,
                                 10, 10, 100, 100, WS_EX_CLIENTEDGE);
        SendMessageW(page, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
        break;
      }
    }
    Controls_AddTab(tab, static_cast<int>(i), pages[i].Text, Gui_PackIcon(pages[i].Image));
    tp.Pages[i] = page;
    tp.PageCount = static_cast<uint8_t>(i + 1);
  }
  HWND l7 = Win_Control(kCtlTrackerList), l8 = Win_Control(kCtlPeerList), l9 = Win_Control(kCtlFileList),
       l10 = Win_Control(kCtlPieceList), l12 = Win_Control(kCtlLogList);
  for (HWND l : {l7, l8, l9, l10}) {
    AddExStyle(l, kListExtras);
    SetFont(l, GuiState.Font3);
  }
  AddExStyle(l12, LVS_EX_LABELTIP);
  auto add_columns = [](HWND l, std::span<const ColumnDef> cols) {
    for (size_t i = 0; i < cols.size(); ++i) InsertColumn(l, static_cast<int>(i), static_cast<int>(i), cols[i]);
  };
  add_columns(l7, TrackerListColumns());
  {
    // "Порт" goes in first and is pushed to the end by the others.
    auto cols = PeerListColumns();
    InsertColumn(l8, 11, 11, cols[11]);
    // Stops one short because the last column is already in. Each insertion lands before it and
    // moves it one place to the right.
    for (size_t i = 0; i + 1 < cols.size(); ++i) InsertColumn(l8, static_cast<int>(i), static_cast<int>(i), cols[i]);
  }
  add_columns(l9, FileListColumns());
  add_columns(l10, PieceListColumns());
  ApplySaved(l7, mw.TrackerListColumn, mw.TrackerListOrder, TrackerListColumns().size());
  ApplySaved(l8, mw.PeerListColumn, mw.PeerListOrder, PeerListColumns().size());
  ApplySaved(l9, mw.FilesListColumn, mw.FilesListOrder, FileListColumns().size());
  ApplySaved(l10, mw.PieceListColumn, mw.PieceListOrder, PieceListColumns().size());
  // Report view shows rows only when there is a column, so the log list gets one even though its
  // header is hidden.
  LVCOLUMNW logcol{};
  logcol.mask = LVCF_WIDTH | LVCF_TEXT;
  logcol.cx = 100;
  logcol.pszText = const_cast<wchar_t*>(L"");
  SendMessageW(l12, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&logcol));

  // The images are 2 by 16: their width takes almost no room in a row, while their height still
  // sets a minimum row height.
  GiveImageList(l7, 2, 16, 2, 2, true);
  GiveImageList(l10, 2, 16, 2, 2, true);
  GuiState.FileIconImageList = GiveImageList(l9, 16, 16, 40, 10, false);
  GuiState.PeerFlagImageList = GiveImageList(l8, 16, 16, 120, 2, false);

  HWND page0 = tp.Pages[0], page5 = tp.Pages[5];
  // WS_EX_COMPOSITED has the window and its children painted together through a buffer, which
  // reduces flicker. The present extended styles are read first so that they are kept.
  if (GuiState.WindowsVersion > 50)
    for (HWND h : {page0, page5, l12})
      SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) | WS_EX_COMPOSITED);

  // 22. General page: bars and the scrolling panel of labels and values.
  Win_UseGadgetList(page0);
  for (const StaticDef& d : InfoPageFixedControls()) CreateStatic(d);
  // The panel is one of the fixed controls just created on the page. It is then moved into the
  // scroll area and becomes the parent of the labels and values, so scrolling can move them as
  // one.
  HWND panel = Win_Control(kCtlInfoPanel);
  Win_ForwardEvents(panel);
  GuiState.InfoScrollArea = Controls_CreateScrollPane(page0, kInfoScrollX, kInfoScrollY, kInfoScrollW, kInfoScrollH);
  SetParent(panel, GuiState.InfoScrollArea);
  Win_UseGadgetList(panel);
  for (const StaticDef& d : InfoPanelControls()) CreateStatic(d);

  // 23. Speed page.
  Win_UseGadgetList(page5);
  Win_CreateControl(kCtlSpeedLabel, L"Static", kSpeedPeriodLabel, WS_VISIBLE | SS_LEFTNOWORDWRAP, 4, 8, 120, 18);
  // For a drop-down list the height of 120 includes the opened part, not just the closed box.
  HWND combo = Win_CreateControl(kCtlSpeedPeriod, L"ComboBox", "",
                                 WS_VISIBLE | WS_DISABLED | WS_VSCROLL | CBS_DROPDOWNLIST, 128, 4, 120, 120);
  for (const char* item : SpeedPeriodItems())
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(plat::Wide(item).c_str()));
  // Has to follow the adding of the items, since an index with no item would leave the box without
  // a selection.
  SendMessageW(combo, CB_SETCURSEL, mw.Speed_CoboBox, 0);
  Win_CreateImage(kCtlSpeedGraph, 2, 28, 100, 100, nullptr);
  Win_UseGadgetList(w);

  // 24. Window procedures. The layer's forwarding sits under the tab's own
  // procedure, so the log list's events reach the window too.
  Win_ForwardEvents(tab);
  // The tab does not go through Win_SubclassControl: its old procedure is kept in tp.OldWndProc,
  // which leaves the user-data slot free for the address of tp.
  tp.OldWndProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(tab, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Controls_TabWndProc)));
  SetWindowLongPtrW(tab, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tp));
  // These controls keep their old procedure in the user-data slot, so nothing else may be stored
  // there.
  for (HWND l : {list, l7, l8, l9, l10, l12}) Win_SubclassControl(l, &Controls_ListWndProc);
  Win_SubclassControl(page0, &Controls_InfoPageWndProc);
  Win_SubclassControl(page5, &Controls_SpeedPageWndProc);
  Win_SubclassControl(panel, &Controls_InfoContentWndProc);

  // 25. The splitter below the rebar.
  GetClientRect(w, &client);
  int rebar_h = WindowHeight(GuiState.RebarHwnd);
  RECT sr;
  GetWindowRect(Win_Control(kCtlSplitter), &sr);
  // GetWindowRect gives screen coordinates, but SetWindowPos wants a child's position in its
  // parent's client area. The two corners of the rectangle are converted as two points.
  MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&sr), 2);
  // The splitter fills what lies between the rebar and the status bar. With a client height of
  // 400, a rebar of 36 and a status bar of 22 it gets 342.
  SetWindowPos(Win_Control(kCtlSplitter), nullptr, sr.left, rebar_h, client.right - 4,
               client.bottom - MenuHeight() - rebar_h - sb_h, SWP_NOZORDER | SWP_NOACTIVATE);
  // The tabs keep their height when the splitter is resized; the saved
  // position is what the user left, so it is set again.
  Win_SetSplitterPos(kCtlSplitter, mw.SplitterPos);

  // 26. The saved page.
  mw.TabPos = MainWin_ClampTabPos(mw.TabPos);
  // Passes the clamped page index, so a saved value out of range cannot ask for a page that is not
  // there.
  Controls_ShowTabPage(tab, mw.TabPos, &tp);

  // 27. The callback sees every message of the window from now on.
  Win_SetCallback(kWinMain, &Controls_MainWindowCallback);

  // 28. Page size for the drawing code.
  RECT m{0, 0, 0, 0};
  // Given an empty rectangle, the message returns just the margins between the tab control's edge
  // and its page area: left and top come back positive, right and bottom negative.
  // MainWin_PanelSize combines them with the client rectangle.
  SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&m));
  RECT tc;
  GetClientRect(tab, &tc);
  int16_t pw = 0, ph = 0;
  MainWin_PanelSize({static_cast<int>(m.left), static_cast<int>(m.top), static_cast<int>(m.right),
                     static_cast<int>(m.bottom)},
                    {static_cast<int>(tc.left), static_cast<int>(tc.top), static_cast<int>(tc.right),
                     static_cast<int>(tc.bottom)},
                    pw, ph);
  GuiState.PanelWidth = pw;
  // At this point the hook sees the new PanelWidth, but PanelHeight still has its earlier value.
  if (WindowEnv.UpdatePieceBarsEmpty) WindowEnv.UpdatePieceBarsEmpty();
  GuiState.PanelHeight = ph;

  // 29. Focus on the torrent list, focus rectangles and underlines shown.
  SetFocus(list);
  SendMessageW(w, WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
  return 0;
}

// Sets the four state buttons for the selected row. The result array runs parallel to
// kStateButtons, and a negative entry leaves its button alone: 1, 0, -1, 1 enables the first and
// last, disables the second and does not touch the third.
int Window_UpdateToolbarButtons(int64_t row, uint8_t state) {
  HWND tb = Win_Toolbar(kToolbarCommands);
  if (!tb) return 0;
  std::array<int8_t, 4> s = Window_ToolbarButtonStates(row, state);
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] >= 0) SendMessageW(tb, TB_ENABLEBUTTON, kStateButtons[i], s[i] ? TRUE : FALSE);
  return 0;
}

// The search box is a child of the toolbar, so its colour request arrives here and is sent on for
// the main window to answer. The rest goes to the old procedure, which Win_SubclassControl left in
// the user-data slot.
LRESULT CALLBACK Window_SearchBarWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_CTLCOLOREDIT) return SendMessageW(GuiState.MainWindowHandle, m, wp, lp);
  WNDPROC old = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, GWLP_USERDATA));
  return old ? CallWindowProcW(old, h, m, wp, lp) : DefWindowProcW(h, m, wp, lp);
}

// Reads the current layout into the caller's record. What cannot be read is left as it was, so the
// caller should pass a record that already holds usable values. Without a live main window nothing
// changes.
void Window_ReadMainWindowLayout(MainWindowLayout& layout) {
  HWND w = GuiState.MainWindowHandle;
  if (!w || !IsWindow(w)) return;
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (GetWindowPlacement(w, &wp)) {
    layout.Flags = static_cast<int32_t>(wp.flags);
    // The normal rectangle is the restored one even while the window is maximized or minimized, so
    // the user's ordinary size is not lost.
    layout.Left = wp.rcNormalPosition.left;
    layout.Top = wp.rcNormalPosition.top;
    layout.Right = wp.rcNormalPosition.right;
    layout.Bottom = wp.rcNormalPosition.bottom;
  }
  layout.SplitterPos = Win_GetSplitterPos(kCtlSplitter);
  if (HWND tab = GuiState.TabPanels.Hwnd) layout.TabIndex = static_cast<int32_t>(SendMessageW(tab, TCM_GETCURSEL, 0, 0));
  // The order must match kMainWinListColumns and layout.Lists, because one index is used for the
  // three.
  const int lists[kMainWinListCount] = {kCtlTorrentList, kCtlTrackerList, kCtlPeerList, kCtlFileList, kCtlPieceList};
  for (int i = 0; i < kMainWinListCount; ++i) {
    HWND l = Win_Control(lists[i]);
    if (!l) continue;
    int n = kMainWinListColumns[i];
    for (int c = 0; c < n; ++c)
      layout.Lists[static_cast<size_t>(i)].Width[static_cast<size_t>(c)] =
          static_cast<int32_t>(SendMessageW(l, LVM_GETCOLUMNWIDTH, c, 0));
    // The count has to equal the number of columns in the list, and the Order array must have room
    // for that many entries.
    SendMessageW(l, LVM_GETCOLUMNORDERARRAY, n,
                 reinterpret_cast<LPARAM>(layout.Lists[static_cast<size_t>(i)].Order.data()));
  }
}

}  // namespace vk
