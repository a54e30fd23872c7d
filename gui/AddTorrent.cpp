/*
 * Takes a .torrent path from a queue, runs one dialog for it on a pooled thread and passes the
 * confirmed choice on. Window_StartAddTorrentThread queues the path; a pool thread then prepares
 * the job, builds the hidden window and the file tree, shows the dialog and serves its events
 * until OK succeeds or the user leaves. The checks live in the tree model and are copied to the
 * control, never read back from it. The tree's procedure changes nothing itself: it queues a
 * toggle, which the loop applies to the model before the changed items are redrawn. The tree
 * window holds a pointer into the dialog's record, so the window has to go before the record does.
 */
#include "gui/AddTorrent.h"

#include <commctrl.h>
#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>
#include <windowsx.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "core/Constant.h"
#include "core/Core.h"
#include "core/Main.h"
#include "gui/model/TorrentMenu.h"
#include "gui/Controls_CB.h"
#include "gui/GuiMisc.h"
#include "gui/Requesters.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "platform/win32/wide.h"

namespace vk {

// The add threads read these functions without a lock, so they have to be set before a dialog can
// run.
AddTorrentWinEnvRec AddTorrentWinEnv;

namespace {

// Posted to the thread's own queue by the tree's procedure: a toggle of the
// item in LParam.
constexpr UINT kMsgTreeToggle = WM_APP + 0x121;
constexpr COLORREF kValueColor = RGB(56, 2, 199);
constexpr int kFolderImage = 38;
constexpr int kDialogIconImage = 10;  // the add-torrent toolbar button's
constexpr unsigned kDefaultSecondButton = 0x100;
// Used only to work out the outer size when centring. The windows are created from WinF_ flags, so
// a change of frame there has to be followed here or the position is slightly off.
constexpr DWORD kDialogStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
// The window property that leads from the tree control to its TreeViewRec. OpenDialog sets it,
// CloseDialog removes it and Window_ToggleTreeCheck looks it up.
const wchar_t kTreeProp[] = L"VkAddTorrentTree";

// The tree control and its model; the control shows the model's checks.
struct TreeViewRec {
  HWND Hwnd = nullptr;
  FileTreeRec Model;
  // Same index as Model.Nodes. An entry is null until FillTree has inserted it, or when the
  // insertion failed.
  std::vector<HTREEITEM> Items;  // one per node
  // This record owns both image lists; CloseDialog destroys them after the tree window is gone.
  HIMAGELIST Images = nullptr;
  HIMAGELIST States = nullptr;
};

struct DialogRec {
  AddTorrentJobRec Job;
  AddTorrentDialogRec N;
  HWND Hwnd = nullptr;
  TreeViewRec Tree;
  // Total size of the checked files. It is carried along: each toggle is given the old value and
  // returns the new one.
  int64_t Selected = 0;
  int Progress = -1;  // window number of the progress window, -1 none
  // This number and the next count only while Progress is not negative; CloseProgress leaves them
  // as they were.
  int ProgressBar = -1;
  int ProgressCancel = -1;
};

// --- small helpers ---------------------------------------------------------------

int Make(const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h, DWORD ex = 0) {
  // No parent is passed: the control goes into the window last given to Win_UseGadgetList, so
  // callers select that list first and restore the old one afterwards. A failure gives -1.
  HWND c = Win_CreateControl(-1, cls, text, WS_VISIBLE | style, x, y, w, h, ex);
  return c ? Win_ControlNumber(c) : -1;
}

bool IsChecked(int number) {
  HWND h = Win_Control(number);
  return h && SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// The position of a window of this client size centred on the screen.
POINT CentredOnScreen(int inner_w, int inner_h) {
  RECT rc{0, 0, inner_w, inner_h};
  // Turns the client size into the outer size, which is what has to be centred. An outer width of
  // 380 on a 1920 pixel screen gives x = (1920 - 380) / 2 = 770.
  AdjustWindowRectEx(&rc, kDialogStyle, FALSE, WS_EX_CONTROLPARENT);
  int w = rc.right - rc.left, h = rc.bottom - rc.top;
  return {(GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2};
}

// A code without a system text still gives a readable line: 5 would become "Код ошибки 5".
std::string SystemErrorText(DWORD code) {
  const std::string text = plat::Net_ErrorText(static_cast<int>(code));  // any system error code
  return text.empty() ? "Код ошибки " + std::to_string(code) : text;
}

// Bundles the Win32 disk queries as functions, so that AddTorrent_CheckOk gets its answers about
// drives through this record.
AddDiskRec SystemDisk() {
  AddDiskRec d;
  d.DriveKind = [](const std::string& root) -> uint8_t {
    switch (GetDriveTypeW(plat::Wide(root).c_str())) {
      case DRIVE_CDROM: return kDriveCdRom;
      case DRIVE_UNKNOWN:
      // An unknown drive and a root that does not exist both count as missing. Fixed, removable
      // and network drives take the default branch and are usable.
      case DRIVE_NO_ROOT_DIR: return kDriveMissing;
      default: return kDriveUsable;
    }
  };
  d.FreeBytes = [](const std::string& root, int64_t& free_bytes, std::string& error_text) -> int {
    // A negative size means failure; free_bytes then keeps the caller's value.
    const int64_t n = plat::Disk_FreeBytes(root);
    if (n >= 0) {
      free_bytes = n;
      return 1;
    }
    // The error code has to be read before another system call can replace it. A code of 0 leaves
    // error_text untouched.
    const DWORD code = GetLastError();
    if (code) error_text = SystemErrorText(code);
    return 0;
  };
  return d;
}

// --- the check images ------------------------------------------------------------

// State images 1 unchecked, 2 checked, 3 in-between (0 is none). The
// tree's own list has no in-between image, and its own toggle would step
// through all three, so the dialog draws them and toggles itself.
HIMAGELIST MakeCheckImages() {
  const int cx = 16, cy = 16;
  HIMAGELIST il = ImageList_Create(cx, cy, ILC_COLOR32 | ILC_MASK, 4, 0);
  if (!il) return nullptr;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // Pixels of this colour become transparent when the bitmap is added, so it must not occur in the
  // drawn box.
  const COLORREF mask = RGB(255, 0, 255);
  HBRUSH mask_brush = CreateSolidBrush(mask);
  // Image 0 is left entirely in the mask colour, because state index 0 means that an item has no
  // state image. The other three have to be added in this order, since ShowCheck computes their
  // index.
  for (int k = 0; k < 4; ++k) {
    HBITMAP bmp = CreateCompatibleBitmap(screen, cx, cy);
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT all{0, 0, cx, cy};
    FillRect(dc, &all, mask_brush);
    RECT box{1, 1, 14, 14};
    if (k >= 1) DrawFrameControl(dc, &box, DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_FLAT | (k == 2 ? DFCS_CHECKED : 0));
    // The in-between image is an empty box with a filled 7 by 7 square, from pixel 4 to pixel 10,
    // in the window text colour.
    if (k == 3) {
      RECT inner{4, 4, 11, 11};
      FillRect(dc, &inner, GetSysColorBrush(COLOR_WINDOWTEXT));
    }
    // A bitmap cannot be added to the list or deleted while a device context still holds it, so it
    // is taken out first.
    SelectObject(dc, old);
    ImageList_AddMasked(il, bmp, mask);
    DeleteObject(bmp);
  }
  DeleteObject(mask_brush);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return il;
}

void UseCheckImages(TreeViewRec& t) {
  // The message returns the list used before, which then belongs to nobody. The comparison below
  // matters because RunAddTorrent calls this a second time, when the returned list can be our own.
  HIMAGELIST old = reinterpret_cast<HIMAGELIST>(
      SendMessageW(t.Hwnd, TVM_SETIMAGELIST, TVSIL_STATE, reinterpret_cast<LPARAM>(t.States)));
  if (old && old != t.States) ImageList_Destroy(old);  // the one the check-box style made
}

void ShowCheck(TreeViewRec& t, int32_t node) {
  TVITEMW it{};
  it.mask = TVIF_STATE;
  it.hItem = t.Items[static_cast<size_t>(node)];
  it.stateMask = TVIS_STATEIMAGEMASK;
  // The model counts from 0 and the images from 1: Check 0 shows image 1 (empty), 1 shows image 2
  // (checked) and 2 shows image 3 (in-between). The macro moves the index into bits 12 to 15, so
  // image 2 becomes 0x2000.
  it.state = INDEXTOSTATEIMAGEMASK(t.Model.Nodes[static_cast<size_t>(node)].Check + 1);
  if (it.hItem) SendMessageW(t.Hwnd, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
}

void ShowAllChecks(TreeViewRec& t) {
  for (size_t i = 0; i < t.Items.size(); ++i) ShowCheck(t, static_cast<int32_t>(i));
}

// Reads back the node number that FillTree stored with the item. A null item, or one the control
// no longer knows, gives -1, which Window_ToggleTreeCheck ignores.
int32_t NodeOf(HWND tree, HTREEITEM item) {
  TVITEMW it{};
  it.mask = TVIF_PARAM;
  it.hItem = item;
  if (!item || !SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) return -1;
  return static_cast<int32_t>(it.lParam);
}

// Puts the toggle into the event queue instead of applying it inside the tree's procedure. The
// event carries the number of the root window, because the dialog loop drops events of other
// windows.
void QueueToggle(HWND tree, HTREEITEM item) {
  EventRec ev;
  ev.Kind = Ev_Message;
  ev.Window = Win_WindowNumber(GetAncestor(tree, GA_ROOT));
  ev.Message = kMsgTreeToggle;
  ev.LParam = reinterpret_cast<LPARAM>(item);
  ev.Hwnd = tree;
  Win_PushEvent(ev);
}

// A click on a check box and the space bar are answered here: the item is
// selected and its toggle goes to the dialog's loop.
LRESULT CALLBACK TreeProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  // The procedure that was replaced is expected in the control's user data, so that slot must not
  // be used for anything else.
  WNDPROC old = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (m) {
    case WM_LBUTTONDOWN:
    // The second press of two quick clicks arrives as a double click. Without this case two fast
    // clicks on a box would toggle it only once.
    case WM_LBUTTONDBLCLK: {
      TVHITTESTINFO hit{};
      hit.pt = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(h, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
      if (item && (hit.flags & TVHT_ONITEMSTATEICON)) {
        // Returning 0 below skips the control's own handling of the click, so focus and selection
        // are set by hand.
        SetFocus(h);
        SendMessageW(h, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
        QueueToggle(h, item);
        return 0;
      }
      break;
    }
    case WM_KEYDOWN:
      // The key is swallowed even when nothing is selected, so the control's own toggle never
      // runs.
      if (wp == VK_SPACE) {
        HTREEITEM sel = reinterpret_cast<HTREEITEM>(SendMessageW(h, TVM_GETNEXTITEM, TVGN_CARET, 0));
        if (sel) QueueToggle(h, sel);
        return 0;
      }
      break;
    // The rest of the space stroke, its release and its character, is held back as well; otherwise
    // the tree would still answer half of it.
    case WM_KEYUP:
      if (wp == VK_SPACE) return 0;
      break;
    case WM_CHAR:
      if (wp == L' ') return 0;
      break;
    default: break;
  }
  return old ? CallWindowProcW(old, h, m, wp, lp) : DefWindowProcW(h, m, wp, lp);
}

// --- the progress window ---------------------------------------------------------

void OpenProgress(DialogRec& d) {
  HWND owner = GuiState.MainWindowHandle;
  uint32_t flags = WinF_Caption | WinF_SystemMenu;
  POINT at = CentredOnScreen(370, 50);
  // With a main window the progress window is centred on it; the screen position computed above
  // serves only when there is none.
  if (owner) flags |= WinF_CenterParent;
  HWND w = Win_OpenWindow(-1, at.x, at.y, 370, 50, kAddTitleSuffix, flags, owner);
  // A failure is not fatal: Progress stays -1 and the tree is built without a bar and without a
  // way to stop it.
  if (!w) return;
  d.Progress = Win_WindowNumber(w);
  HWND old = Win_UseGadgetList(w);
  Make(L"Static", AddTorrent_ProgressText(d.Job.Meta.Name), SS_LEFTNOWORDWRAP | SS_NOPREFIX, 10, 4, 350, 16);
  d.ProgressBar = Make(PROGRESS_CLASSW, "", PBS_SMOOTH, 10, 24, 270, 16);
  // FillTree makes about one step per 101 items, so a hundredth of the file count fits as the
  // range: 5000 files give a range of 50, and 5000 nodes give the positions 0 to 48.
  if (HWND bar = Win_Control(d.ProgressBar))
    SendMessageW(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(d.Job.Meta.Files.size() / 100));
  d.ProgressCancel = Make(L"Button", "Отмена", WS_TABSTOP | BS_PUSHBUTTON, 290, 20, 70, 22);
  Win_UseGadgetList(old);
}

// May be called when no progress window is open, which is why CloseDialog can call it on each of
// its paths.
void CloseProgress(DialogRec& d) {
  if (d.Progress < 0) return;
  Win_CloseWindow(d.Progress);
  d.Progress = -1;
}

// One step of the tree build: the bar moves, then up to ten pending events
// are taken. false when the user chose to stop.
bool ProgressStep(DialogRec& d, int step) {
  if (d.Progress >= 0)
    if (HWND bar = Win_Control(d.ProgressBar)) SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(step), 0);
  // The limit of ten keeps a flood of events from holding up the build; what is left waits for the
  // next step.
  for (int k = 0; k < 10; ++k) {
    EventRec ev;
    if (Win_PollEvent(ev) == Ev_None) break;
    // Events of other windows are taken from the queue and dropped. The dialog itself is still
    // hidden during the build.
    if (d.Progress < 0 || ev.Window != d.Progress) continue;
    const bool cancel = ev.Kind == Ev_CloseWindow ||
                        (ev.Kind == Ev_Gadget && ev.Control == d.ProgressCancel && ev.Type == EvT_LeftClick);
    // No is the default button, so a stray Enter lets the build go on. Only Yes ends it.
    if (cancel && AddTorrent_Message(d.Job, {AddTorrent_CancelQuestion(d.Job.Meta.Name), 0,
                                             plat::MB_IconQuestion | plat::MB_YesNo | kDefaultSecondButton}) ==
                      plat::MBR_Yes)
      return false;
  }
  return true;
}

// --- the dialog --------------------------------------------------------------------

bool OpenDialog(DialogRec& d) {
  POINT at = CentredOnScreen(373, 388);
  // Created invisible and without an owner. RunAddTorrent shows it once the tree, the path and the
  // sizes are in place.
  HWND w = Win_OpenWindow(-1, at.x, at.y, 373, 388, d.Job.ShortTitle, WinF_Invisible | WinF_Caption | WinF_SystemMenu);
  if (!w) return false;
  d.Hwnd = w;
  AddTorrentDialogRec& n = d.N;
  n.Window = Win_WindowNumber(w);
  HWND old = Win_UseGadgetList(w);
  const DWORD text = SS_LEFTNOWORDWRAP | SS_NOPREFIX;
  const DWORD button = WS_TABSTOP | BS_PUSHBUTTON;
  const DWORD check = WS_TABSTOP | BS_AUTOCHECKBOX;
  std::vector<int> made;
  // Notes the number of each control as it is made, so that a single loop after the last one finds
  // any that failed.
  auto keep = [&](int number) {
    made.push_back(number);
    return number;
  };
  keep(Make(L"Static", "Путь к месту сохранения файлов:", text, 10, 10, 320, 15));
  n.SavePath = keep(Make(L"Edit", "", WS_TABSTOP | ES_AUTOHSCROLL, 10, 25, 320, 20, WS_EX_CLIENTEDGE));
  n.DefaultFolder = keep(Make(L"Button", "..", button, 335, 2, 30, 22));
  n.ChooseFolder = keep(Make(L"Button", "...", button, 335, 24, 30, 22));
  n.Start = keep(Make(L"Button", "Запустить торрент", check, 10, 55, 135, 15));
  n.SkipHash = keep(Make(L"Button", "Без проверки хеша", check, 10, 75, 135, 15));
  keep(Make(L"Static", "Метка:", SS_RIGHT | SS_NOPREFIX, 144, 56, 70, 15));
  // The height of a drop-down combo box includes its list.
  n.Label = keep(Make(L"ComboBox", "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 220, 50, 110, 200));
  keep(Make(L"Button", "Файлы торрента", BS_GROUPBOX, 20, 100, 335, 245));
  n.Tree = keep(Make(WC_TREEVIEWW, "", WS_TABSTOP | TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS,
                     30, 120, 310, 125, WS_EX_CLIENTEDGE));
  n.SelectAll = keep(Make(L"Button", "Выбрать всё", button, 260, 250, 85, 22));
  n.ClearAll = keep(Make(L"Button", "Снять отметки", button, 260, 274, 85, 22));
  keep(Make(L"Static", "Дата:", text, 30, 260, 70, 15));
  n.DateValue = keep(Make(L"Static", "", text, 105, 260, 150, 15));
  keep(Make(L"Static", "Размер:", text, 30, 280, 70, 15));
  n.SizeValue = keep(Make(L"Static", "", text, 105, 280, 150, 15));
  keep(Make(L"Static", "Имя:", text, 30, 300, 70, 15));
  // SS_NOTIFY lets the static text receive the mouse, which its tooltip needs. The tooltip holds
  // the whole name when the field is too narrow for it.
  n.NameValue = keep(Make(L"Static", d.Job.Meta.Name, text | SS_NOTIFY, 105, 300, 240, 15));
  keep(Make(L"Static", "Описание:", text, 30, 320, 70, 15));
  n.CommentValue = keep(Make(L"Static", d.Job.Meta.Comment, text | SS_NOTIFY, 105, 320, 240, 15));
  n.Ok = keep(Make(L"Button", "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 195, 355, 70, 24));
  n.Cancel = keep(Make(L"Button", "Отмена", button, 285, 355, 70, 24));
  Win_UseGadgetList(old);
  // By now Hwnd and N.Window are set, so the caller's CloseDialog can take down a half-built
  // dialog.
  for (int number : made)
    if (number < 0) return false;

  SendMessageW(Win_Control(n.Start), BM_SETCHECK, BST_CHECKED, 0);
  for (int v : {n.DateValue, n.SizeValue, n.NameValue, n.CommentValue}) Win_SetControlColor(v, kValueColor);
  Win_SetControlToolTip(n.DefaultFolder, "Открыть текущую папку (Vorlik\\TorrentFiles\\)");
  Win_SetControlToolTip(n.ChooseFolder, "Открыть папку");
  Win_SetControlToolTip(n.NameValue, d.Job.Meta.Name);
  Win_SetControlToolTip(n.CommentValue, d.Job.Meta.Comment);

  // Check boxes are switched on after the control exists: states given to a
  // control created with them are reset.
  TreeViewRec& t = d.Tree;
  t.Hwnd = Win_Control(n.Tree);
  SetWindowLongPtrW(t.Hwnd, GWL_STYLE, GetWindowLongPtrW(t.Hwnd, GWL_STYLE) | TVS_CHECKBOXES);
  // Adding the style made the control create its own check list; it is replaced at once by the
  // three-state one.
  t.States = MakeCheckImages();
  UseCheckImages(t);
  t.Images = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 8, 8);
  SendMessageW(t.Hwnd, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(t.Images));
  // The pointer leads into the DialogRec, which therefore must stay at the same address for as
  // long as the tree window lives.
  SetPropW(t.Hwnd, kTreeProp, &t);
  Win_SubclassControl(t.Hwnd, &TreeProc);
  return true;
}

// Takes down whatever exists: it runs after a failed OpenDialog, after a stopped fill and after a
// normal end.
void CloseDialog(DialogRec& d) {
  CloseProgress(d);
  TreeViewRec& t = d.Tree;
  if (t.Hwnd && IsWindow(t.Hwnd)) {
    // The pointer and both image lists are detached while the window still exists, so the control
    // holds nothing that is about to be destroyed.
    RemovePropW(t.Hwnd, kTreeProp);
    SendMessageW(t.Hwnd, TVM_SETIMAGELIST, TVSIL_STATE, 0);
    SendMessageW(t.Hwnd, TVM_SETIMAGELIST, TVSIL_NORMAL, 0);
  }
  if (d.N.Window >= 0) Win_CloseWindow(d.N.Window);
  d.Hwnd = nullptr;
  t.Hwnd = nullptr;
  if (t.States) ImageList_Destroy(t.States);
  if (t.Images) ImageList_Destroy(t.Images);
  t.States = t.Images = nullptr;
}

// Adds one item per node in list order; false when the user stopped it.
bool FillTree(DialogRec& d) {
  TreeViewRec& t = d.Tree;
  std::map<HICON, int> icons;
  // Adds each icon to the image list only once, however many files share it, and returns its
  // index. The result is -1 without an icon or an image list, and the item then gets no picture.
  auto image_of = [&](HICON icon) {
    if (!icon || !t.Images) return -1;
    auto it = icons.find(icon);
    if (it != icons.end()) return it->second;
    int index = ImageList_ReplaceIcon(t.Images, -1, icon);
    icons.emplace(icon, index);
    return index;
  };
  const int folder = image_of(Gui_PackIcon(kFolderImage));
  const auto& nodes = t.Model.Nodes;
  // Sized before the loop because each child looks up its parent's handle here while the list is
  // still being filled.
  t.Items.assign(nodes.size(), nullptr);
  // Drawing is switched off during the inserts and has to be switched on again below on the
  // stopped path too, so the loop ends through go_on and not with a return.
  SendMessageW(t.Hwnd, WM_SETREDRAW, FALSE, 0);
  int steps = 0;
  bool go_on = true;
  for (size_t i = 0; i < nodes.size() && go_on; ++i) {
    const FileTreeNodeRec& node = nodes[i];
    const int image = node.IsFile ? image_of(Gui_GetFileTypeIcon(AddTorrent_FileExtension(node.Name))) : folder;
    std::wstring name = plat::Wide(node.Name);
    TVINSERTSTRUCTW ins{};
    // The model must list a parent before its children. A parent not inserted yet would give a
    // null handle, and the item would land at the top level.
    ins.hParent = node.Parent >= 0 ? t.Items[static_cast<size_t>(node.Parent)] : TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE | (image >= 0 ? TVIF_IMAGE | TVIF_SELECTEDIMAGE : 0);
    ins.item.pszText = name.data();
    // The node number is the way back from a clicked item to the model; NodeOf reads it.
    ins.item.lParam = static_cast<LPARAM>(i);
    ins.item.iImage = ins.item.iSelectedImage = image;
    ins.item.stateMask = TVIS_STATEIMAGEMASK;
    ins.item.state = INDEXTOSTATEIMAGEMASK(node.Check + 1);
    t.Items[i] = reinterpret_cast<HTREEITEM>(SendMessageW(t.Hwnd, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
    const size_t added = i + 1;
    // The first step comes after 102 items, then one every 101: at 203, 304 and so on. The step
    // also runs without a progress window and then just empties the queue a little.
    if (added == 102 || (added > 102 && (added - 102) % 101 == 0)) go_on = ProgressStep(d, steps++);
  }
  SendMessageW(t.Hwnd, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(t.Hwnd, nullptr, TRUE);
  return go_on;
}

void ShowSize(DialogRec& d) { Win_SetControlText(d.N.SizeValue, Format_Size(d.Selected, 3)); }

// --- requesters ----------------------------------------------------------------------

std::string FolderRequester(HWND owner, const std::string& start) {
  return Gui_FolderRequester(owner, "Выберите место расположения файлов", start);
}

std::string SaveRequester(HWND owner, const std::string& start) {
  // Far longer than MAX_PATH, so that a long path fits. The buffer is filled with zeros, which
  // also end the name copied into it.
  std::wstring file(32768, L'\0');
  // Splits the start path at its last backslash: "D:\Films\a.mkv" gives the folder "D:\Films\" and
  // the name "a.mkv". Without a backslash everything is the name and no start folder is passed.
  const size_t cut = start.find_last_of('\\');
  const std::wstring name = plat::Wide(cut == std::string::npos ? start : start.substr(cut + 1));
  const std::wstring folder = plat::Wide(cut == std::string::npos ? "" : start.substr(0, cut + 1));
  name.copy(file.data(), std::min(name.size(), file.size() - 1));
  // The filter is a list of zero-terminated strings ended by an extra zero. The explicit length of
  // 6 is needed because the literal would otherwise stop at its first zero.
  const std::wstring filter = plat::Wide("Все файлы") + std::wstring(L"\0*.*\0\0", 6);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  // OFN_NOCHANGEDIR matters because the current folder belongs to the whole process, and the other
  // threads share it.
  ofn.Flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  // Cancel and a failure both return an empty string, which OnFolderButton takes as no change.
  if (!GetSaveFileNameW(&ofn)) return "";
  return plat::Narrow(file.c_str());
}

void OnFolderButton(DialogRec& d, bool default_folder) {
  const std::string& program = MainFolders.ProgramFolder;
  // A torrent with several files is saved into a folder, one with a single file under a full file
  // name, so the two cases open different requesters.
  if (d.Job.Meta.MultiFile == 1) {
    const std::string start =
        default_folder ? program + kDefaultDownloadFolder : AddTorrent_GetSavePath(AppState.MainWin);
    const std::string folder = FolderRequester(d.Hwnd, start);
    if (folder.empty()) return;
    Win_SetControlText(d.N.SavePath, AddTorrent_FolderChosen(AppState.MainWin, folder, d.Job));
    return;
  }
  const std::string start =
      AddTorrent_SaveRequesterStart(default_folder, Win_GetControlText(d.N.SavePath), program);
  const std::string file = SaveRequester(d.Hwnd, start);
  if (file.empty()) return;
  Win_SetControlText(d.N.SavePath, file);
  AddTorrent_FileChosen(AppState.MainWin, file);
}

// OK: false while a check fails (the dialog stays open).
bool OnOk(DialogRec& d) {
  std::string path = Win_GetControlText(d.N.SavePath);
  int64_t wanted = 0;
  AddRefusalRec refusal;
  if (!AddTorrent_CheckOk(d.Job, d.Tree.Model, SystemDisk(), path, wanted, refusal)) {
    // Tells the user why and keeps the dialog as it is, so the path or the checks can be
    // corrected.
    AddTorrent_Message(d.Job, refusal);
    return false;
  }
  AddChoiceRec choice;
  choice.Label = Win_GetControlText(d.N.Label);
  choice.SkipHash = IsChecked(d.N.SkipHash) ? 1 : 0;
  choice.Start = IsChecked(d.N.Start) ? 1 : 0;
  // The hand-over runs on this same thread, which serves no events meanwhile, so the window is
  // taken off the screen first.
  ShowWindow(d.Hwnd, SW_HIDE);
  AddTorrent_HandOver(d.Job, path, choice, wanted);
  return true;
}

void RunDialogLoop(DialogRec& d) {
  HWND tree = d.Tree.Hwnd;
  for (;;) {
    EventRec ev;
    // Only this dialog's events count. An event with another window number, such as a late one
    // from the progress window, is dropped.
    if (Win_WaitEvent(ev) == Ev_None || ev.Window != d.N.Window) continue;
    if (ev.Kind == Ev_CloseWindow) return;
    if (ev.Kind == Ev_Message && ev.Message == kMsgTreeToggle) {
      // The item handle is turned into a node number only now, when the toggle is carried out.
      d.Selected = Window_ToggleTreeCheck(tree, NodeOf(tree, reinterpret_cast<HTREEITEM>(ev.LParam)), d.Selected);
      ShowSize(d);
      continue;
    }
    if (ev.Kind != Ev_Gadget || ev.Type != EvT_LeftClick) continue;
    const int c = ev.Control;
    if (c == d.N.Cancel) return;
    if (c == d.N.Ok) {
      // A refused OK falls through, and the loop waits for the next event.
      if (OnOk(d)) return;
    } else if (c == d.N.SelectAll || c == d.N.ClearAll) {
      d.Selected = AddTorrent_SetAllTreeChecks(d.Tree.Model, c == d.N.SelectAll ? 1 : 0, d.Job.Meta.TotalLength);
      ShowAllChecks(d.Tree);
      ShowSize(d);
    } else if (c == d.N.DefaultFolder || c == d.N.ChooseFolder) {
      OnFolderButton(d, c == d.N.DefaultFolder);
    }
  }
}

void RunAddTorrent(const std::string& path) {
  // Kept on the heap so that the address stored in the tree window's property stays fixed for the
  // whole run.
  auto d = std::make_unique<DialogRec>();
  AddTorrentJobRec& job = d->Job;
  if (AddTorrent_Prepare(path, job) != kAddGo) return;
  // The new controls take the default font of the window layer, GuiFont.
  if (job.Meta.Files.size() > kAddManyFiles) OpenProgress(*d);

  d->Selected = job.Meta.TotalLength;
  // The model is built only if the window could be opened. Either failure closes everything, the
  // progress window included, before the message appears.
  if (!OpenDialog(*d) || !AddTorrent_BuildFileTree(job.Meta, d->Tree.Model)) {
    CloseDialog(*d);
    AddTorrent_Message(job, {kMsgAddWindowFailed, 1, plat::MB_IconWarning});
    return;
  }
  Win_SetControlText(d->N.SavePath, AddTorrent_InitialSavePath(AppState.MainWin, MainFolders.ProgramFolder, job));
  int32_t bias = 0;
  bool daylight = false;
  plat::Time_ZoneInfo(bias, daylight);
  Win_SetControlText(d->N.DateValue, AddTorrent_CreationDateText(job.Meta.CreationDate, bias, daylight));

  // The user chose to stop, so the dialog closes without a message and nothing is handed over.
  if (!FillTree(*d)) {
    CloseDialog(*d);
    return;
  }
  if (d->Progress >= 0) {
    CloseProgress(*d);
    Controls_ForceForegroundWindow(d->Hwnd);
  }
  // Starts with every file checked. The items were inserted with the states the model had before
  // this, so all of them are shown again.
  d->Selected = AddTorrent_SetAllTreeChecks(d->Tree.Model, 1, job.Meta.TotalLength);
  ShowAllChecks(d->Tree);
  ShowSize(*d);

  std::list<std::string> labels;
  Controls_CollectTorrentLabels(labels);
  if (HWND combo = Win_Control(d->N.Label))
    for (const std::string& l : labels)
      SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(plat::Wide(l).c_str()));

  if (HICON icon = Gui_PackIcon(kDialogIconImage))
    SendMessageW(d->Hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  UseCheckImages(d->Tree);  // the three check images, whatever the fill did to the list
  ShowWindow(d->Hwnd, SW_SHOW);
  SetForegroundWindow(d->Hwnd);
  SetFocus(Win_Control(d->N.ChooseFolder));
  // Makes the focus rectangle visible from the start, even when the dialog was opened with the
  // mouse.
  SendMessageW(d->Hwnd, WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
  if (auto shown = AddTorrentWinEnv.DialogShown) shown(d->N);

  RunDialogLoop(*d);
  CloseDialog(*d);
}

}  // namespace

// Works on the model without a lock, so it belongs on the thread that runs the dialog. A window
// without the property gets its size back unchanged.
int64_t Window_ToggleTreeCheck(HWND tree, int32_t item, int64_t selected_size) {
  auto* t = reinterpret_cast<TreeViewRec*>(GetPropW(tree, kTreeProp));
  if (!t || item < 0) return selected_size;
  // Receives the numbers of the nodes whose check changed, so a click in a large tree redraws just
  // those.
  std::vector<int32_t> changed;
  const int64_t size = AddTorrent_ToggleTreeCheck(t->Model, item, selected_size, &changed);
  for (int32_t n : changed) ShowCheck(*t, n);
  return size;
}

void Window_AddTorrentThread(AddTorrentRequestRec* request) {
  // The path is copied before the request is freed. A null request gives an empty path, which goes
  // the same way as any other.
  const std::string path = request ? request->Path : std::string();
  delete request;
  plat::Thread_SetCurrentPriority(plat::ThreadPriority::BelowNormal);
  // The folder requester needs COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  RunAddTorrent(path);
  // Each successful CoInitializeEx needs its own CoUninitialize, also when COM was already set up
  // on this thread; a failed one must not get it. The pair runs once per file on a reused thread.
  if (SUCCEEDED(com)) CoUninitialize();
  // Called at the end of each file's run, although the pool thread itself goes on to wait for the
  // next.
  if (auto ended = AddTorrentWinEnv.ThreadEnded) ended(path);
}

namespace {

// The add threads are kept and reused rather than ended: with this
// toolchain the destructor of a thread_local object has run on freed memory
// when its thread ended (the window layer's queue no longer has one, but the
// dialogs run system code on these threads too). A thread that waits for the
// next file is never ended; the process exit takes it. One thread per file
// being added, as many as there are dialogs open at once.
struct AddThreadPoolRec {
  // Guards Pending and Idle, which are compared with each other and so have to be read together.
  std::mutex M;
  std::condition_variable Wake;
  std::deque<AddTorrentRequestRec*> Pending;
  // Threads inside the wait below, including one that has been woken but has not yet taken its
  // request.
  size_t Idle = 0;
};

// Never destroyed: its threads outlive the static destructors at exit.
AddThreadPoolRec& Pool() {
  static AddThreadPoolRec* pool = new AddThreadPoolRec;
  return *pool;
}

void AddThreadLoop() {
  AddThreadPoolRec& pool = Pool();
  for (;;) {
    AddTorrentRequestRec* request = nullptr;
    {
      std::unique_lock<std::mutex> lock(pool.M);
      ++pool.Idle;
      // The condition is tested before waiting, so a new thread whose request is already queued
      // takes it without a wake-up. It also covers wake-ups without work.
      pool.Wake.wait(lock, [&] { return !pool.Pending.empty(); });
      --pool.Idle;
      request = pool.Pending.front();
      pool.Pending.pop_front();
    }
    // Runs outside the lock: a dialog can stay open for a long time, and other files must be able
    // to start meanwhile.
    Window_AddTorrentThread(request);
  }
}

}  // namespace

bool Window_StartAddTorrentThread(const std::string& path) {
  // An empty path, a missing file and a file of 0 bytes all end here, before anything is
  // allocated.
  if (path.empty() || plat::File_GetSize(path) <= 0) return false;
  auto* request = new (std::nothrow) AddTorrentRequestRec{path};
  if (!request) return false;
  AddThreadPoolRec& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.M);
  pool.Pending.push_back(request);
  // Each queued request needs a thread of its own. With two idle threads, a second waiting request
  // starts nothing (2 > 2 is false), while a third starts one thread.
  if (pool.Pending.size() > pool.Idle) {
    try {
      std::thread(&AddThreadLoop).detach();
    } catch (...) {
      // The lock is still held, so the last entry is the request pushed above and no thread can
      // have taken it.
      pool.Pending.pop_back();
      delete request;
      return false;
    }
  }
  pool.Wake.notify_one();
  return true;
}

}  // namespace vk
