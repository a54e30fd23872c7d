/*
 * Builds and runs two list windows, one for editing address ranges and one for lifting bans, and a
 * modal editor for a single range. Opening a window copies the current data into its list control,
 * and add, edit and delete then change only those rows. The list's control data gathers mark bits
 * for what was done, and OK hands them with the outcome to the model functions, while Cancel just
 * closes. Each open function ends by giving the gadget list back to the main window, as does
 * closing.
 */
#include "gui/IpFilterWindow.h"

#include <commctrl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "core/Settings.h"
#include "gui/App.h"
#include "gui/DialogControls.h"
#include "gui/Events.h"
#include "gui/Window.h"
#include "gui/model/IpFilterEdit.h"
#include "gui/model/SettingsForm.h"
#include "gui/model/WindowTables.h"
#include "peer/BlockPeer.h"
#include "platform/msgbox.h"
#include "platform/net.h"
#include "platform/time.h"
#include "platform/win32/wide.h"

namespace vk {

IpFilterWinEnvRec IpFilterWinEnv;

namespace {

// Win_Control and the event tests look a control up by its number alone, so numbers must not
// repeat between the two windows.
enum : int {
  kCtlFilterNote = 191,
  kCtlFilterOn = 192,
  kCtlFilterList = 193,
  kCtlFilterAdd = 194,
  kCtlFilterEdit = 195,
  kCtlFilterDelete = 196,
  kCtlFilterOk = 197,
  kCtlFilterCancel = 198,
  kCtlBannedNote = 199,
  kCtlBannedList = 200,
  kCtlBannedDelete = 201,
  kCtlBannedOk = 202,
  kCtlBannedCancel = 203,
};
constexpr unsigned kSecondButtonDefault = 0x100;  // MB_DEFBUTTON2
constexpr DWORD kListStyle = LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP;

// The bans window 13 lists, in the order it listed them; a row's item value
// is its index here.
std::vector<BanRowRec> g_ban_rows;

// The window starts hidden so that it appears only once its controls and rows are in place. It
// also becomes the current gadget list, which the caller has to hand back after creating the
// controls.
HWND OpenWindow(int number, const std::string& title, int w, int h, HWND owner) {
  HWND win = Win_OpenWindow(number, 0, 0, w, h, title, WinF_Invisible | WinF_Caption | WinF_SystemMenu | WinF_CenterParent,
                            owner);
  if (win) Win_UseGadgetList(win);
  return win;
}


bool Clicked(const EventRec& ev, int control) {
  return ev.Kind == Ev_Gadget && ev.Control == control && ev.Type == EvT_LeftClick;
}

int Mark(int list) { return static_cast<int>(Win_GetControlData(list)); }
// Bits are only added, so an edit followed by a delete leaves both marks set; 0 means the rows are
// untouched.
void AddMark(int list, int bits) { Win_SetControlData(list, Mark(list) | bits); }

// "Удалить" of both windows: with the question, every selected row.
void DeleteRows(int list, const char* title) {
  HWND l = Win_Control(list);
  if (Dlg_SelectedRows(l).empty()) {
    plat::Ui_MessageBox(title, kMsgChooseRow, plat::MB_IconWarning);
    return;
  }
  // No is the default button, so pressing Enter at the question deletes nothing.
  if (plat::Ui_MessageBox(title, kMsgDeleteRows, plat::MB_YesNo | plat::MB_IconQuestion | kSecondButtonDefault) !=
      plat::MBR_Yes)
    return;
  // The mark is set before the deletion, because the row count would be 0 once the last row is
  // gone.
  if (Dlg_Rows(l) > 0) AddMark(list, kMarkDeleted);
  Dlg_DeleteSelectedRows(l);
}

// Clearing the two hide flags makes the focus rectangle and accelerator underlines show even when
// the window was opened with the mouse.
void CueAndFocus(HWND win, int control) {
  SetFocus(Win_Control(control));
  SendMessageW(win, WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
}

void Close(int number) {
  Win_CloseWindow(number);
  Win_UseGadgetList(GuiState.MainWindowHandle);
}

std::string Dotted(int32_t ip) { return plat::Net_AddrText(static_cast<uint32_t>(ip)); }

// --- window 12 ---------------------------------------------------------------------

void EditRow() {
  // With several rows selected only the first is edited, and a double click that leaves nothing
  // selected does nothing. The range is read back from the cell text, which is its only copy while
  // the window is open.
  HWND l = Win_Control(kCtlFilterList);
  const std::vector<int> rows = Dlg_SelectedRows(l);
  if (rows.empty()) return;
  const int row = rows.front();
  IpRangeEditRec r{Net_IpToLong(Window_ListCellText(l, row, 0)), Net_IpToLong(Window_ListCellText(l, row, 1)),
                   Window_ListCellText(l, row, 2)};
  if (Window_EditIpRange(Win_WindowHwnd(kWinIpFilter), 1, r) != 1) return;
  // The row keeps its level.
  Dlg_SetCell(l, row, 0, Dotted(r.First));
  Dlg_SetCell(l, row, 1, Dotted(r.Last));
  Dlg_SetCell(l, row, 2, r.Comment);
  AddMark(kCtlFilterList, kMarkEdited);
}

void AddRow() {
  IpRangeEditRec r;
  if (Window_EditIpRange(Win_WindowHwnd(kWinIpFilter), 0, r) != 1) return;
  // The last argument is the row data, which holds the level that FilterOk reads back; a new range
  // gets 0.
  Dlg_AddRow(Win_Control(kCtlFilterList), {Dotted(r.First), Dotted(r.Last), r.Comment}, 0);
  AddMark(kCtlFilterList, kMarkEdited);
}

void FilterOk() {
  HWND l = Win_Control(kCtlFilterList);
  std::vector<IpFilterRowRec> rows;
  const int mark = Mark(kCtlFilterList);
  // Untouched rows are not read, so the vector stays empty; the mark passed along tells that case
  // from a list the user has emptied. The call is still needed, since the switch may have changed.
  if (mark != 0)
    for (int r = 0, n = Dlg_Rows(l); r < n; ++r)
      rows.push_back({Window_ListCellText(l, r, 0), Window_ListCellText(l, r, 1), Window_ListCellText(l, r, 2),
                      static_cast<uint16_t>(Dlg_RowData(l, r))});
  if (!IpFilter_ApplyWindow(Dlg_Checked(kCtlFilterOn) ? 1 : 0, static_cast<uint8_t>(mark), rows)) {
    // Nothing changed; the window keeps its rows for another try.
    plat::Ui_MessageBox(kIpFilterBoxTitle, kMsgIpFilterSaveFailed, plat::MB_IconError);
    return;
  }
  Close(kWinIpFilter);
}

// --- the range editor ----------------------------------------------------------------

struct EditorRec {
  int Window = -1;
  int From = -1, To = -1, Comment = -1, Ok = -1;
};

// Passing -1 leaves the choice of number to the window layer. The number is read back so that
// events can be matched to the control, and -1 stands for a control that could not be made.
int MakeNumbered(const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h, DWORD ex = 0) {
  HWND c = Dlg_Make(-1, cls, text, style, x, y, w, h, ex);
  return c ? Win_ControlNumber(c) : -1;
}

// 1 when the editor's OK took the range, 0 to go on.
int EditorOk(const EditorRec& e, const char* title, IpRangeEditRec& range) {
  // The range is written only after the check passes, so a refused entry or a closed editor leaves
  // the caller's values as they were.
  const int32_t first = Dlg_Ip(e.From), last = Dlg_Ip(e.To);
  const std::string problem = IpRange_Check(first, last);
  if (!problem.empty()) {
    plat::Ui_MessageBox(title, problem, plat::MB_IconWarning);
    return 0;
  }
  range.First = first;
  range.Last = last;
  range.Comment = Win_GetControlText(e.Comment);
  return 1;
}

void OtherWindowEvent(const EventRec& ev) {
  if (IpFilterWinEnv.OtherEvent) IpFilterWinEnv.OtherEvent(ev);
  else App_DispatchEvent(ev);
}

}  // namespace

int Window_EditIpRange(HWND parent, int mode, IpRangeEditRec& range) {
  const char* title = mode == 1 ? kRangeEditTitle : kRangeAddTitle;
  // Remembered because the editor can open over a window whose gadget list is not the main one.
  const HWND gadgets = Win_GadgetList();
  EditorRec e;
  HWND win = Win_OpenWindow(-1, 0, 0, 320, 100, title, WinF_Invisible | WinF_Caption | WinF_SystemMenu | WinF_CenterParent,
                            parent);
  if (!win) return 0;
  e.Window = Win_WindowNumber(win);
  Win_UseGadgetList(win);
  Dlg_Make(-1, L"Static", "От:", SS_LEFT, 8, 16, 20, 16);
  e.From = MakeNumbered(WC_IPADDRESSW, "", WS_TABSTOP, 30, 10, 120, 20);
  Dlg_Make(-1, L"Static", "До:", SS_RIGHT, 158, 16, 30, 16);
  e.To = MakeNumbered(WC_IPADDRESSW, "", WS_TABSTOP, 192, 10, 120, 20);
  Dlg_Make(-1, L"Static", "Комментарий:", SS_LEFT, 8, 40, 90, 16);
  e.Comment = MakeNumbered(L"Edit", "", WS_TABSTOP | ES_AUTOHSCROLL, 102, 36, 210, 20, WS_EX_CLIENTEDGE);
  HBITMAP separator = Gui_CreateSeparatorImage(320);
  Win_CreateImage(-1, 0, 64, 320, 2, separator);
  e.Ok = MakeNumbered(L"Button", "OK", WS_TABSTOP | BS_PUSHBUTTON, 116, 70, 70, 24);
  if (parent) EnableWindow(parent, FALSE);
  if (mode == 1) {
    Dlg_SetIp(e.From, range.First);
    Dlg_SetIp(e.To, range.Last);
    Win_SetControlText(e.Comment, range.Comment);
  }
  CueAndFocus(win, e.From);
  ShowWindow(win, SW_SHOW);

  // The editor's own loop. Events of the other windows are handled as they
  // come (a tray "Выход", a file dropped on the main window); those of the
  // disabled parent wait until the editor has closed.
  const int parent_number = parent ? Win_WindowNumber(parent) : -1;
  // Holds the parent's events in the order they came. Handling them at once could change the rows
  // under an edit in progress.
  std::deque<EventRec> later;
  int result = -1;
  while (result < 0) {
    EventRec ev;
    if (Win_WaitEvent(ev) == Ev_None) continue;
    if (ev.Window != e.Window) {
      // Without a parent the number is -1, and the second test keeps events from being held for a
      // window that does not exist.
      if (ev.Window == parent_number && parent_number >= 0) later.push_back(ev);
      else OtherWindowEvent(ev);
      continue;
    }
    if (ev.Kind == Ev_CloseWindow) result = 0;
    else if (Clicked(ev, e.Ok)) {
      if (EditorOk(e, title, range) == 1) result = 1;
    }
  }
  // The parent is enabled before the editor closes, since Windows cannot activate a disabled
  // window and would pick another one. An event handled in the loop may have destroyed it, hence
  // IsWindow.
  if (parent && IsWindow(parent)) EnableWindow(parent, TRUE);
  Win_CloseWindow(e.Window);
  // Deleted only after the window that shows the bitmap has closed.
  if (separator) DeleteObject(separator);
  Win_UseGadgetList(gadgets);
  for (const EventRec& ev : later) Win_PushEvent(ev);
  if (parent && IsWindow(parent)) SetActiveWindow(parent);
  return result;
}

int Window_OpenIpFilter() {
  const std::list<IpFilterRangeRec> ranges = IpFilter_CopyList();
  // A list of exactly kIpFilterAskAbove ranges still opens without the question.
  if (ranges.size() > kIpFilterAskAbove &&
      plat::Ui_MessageBox(kIpFilterBoxTitle, kMsgIpFilterLong, plat::MB_YesNo | plat::MB_IconQuestion | kSecondButtonDefault) !=
          plat::MBR_Yes)
    return 0;
  HWND win = OpenWindow(kWinIpFilter, kIpFilterTitle, 400, 300, GuiState.MainWindowHandle);
  if (!win) return 0;
  Dlg_Make(kCtlFilterNote, L"Static", kIpFilterNote, SS_LEFT, 10, 4, 380, 16);
  Dlg_Make(kCtlFilterOn, L"Button", kIpFilterSwitch, WS_TABSTOP | BS_AUTOCHECKBOX, 10, 30, 200, 16);
  HWND list = Dlg_MakeList(kCtlFilterList, 10, 50, 300, 244, 0, kListStyle);
  Dlg_AddColumn(list, 0, "От", 88, LVCFMT_LEFT);
  Dlg_AddColumn(list, 1, "До", 88, LVCFMT_LEFT);
  Dlg_AddColumn(list, 2, "Комментарий", 100, LVCFMT_LEFT);
  Dlg_Make(kCtlFilterAdd, L"Button", "Добавить", WS_TABSTOP | BS_PUSHBUTTON, 320, 50, 70, 24);
  Dlg_Make(kCtlFilterEdit, L"Button", "Изменить", WS_TABSTOP | BS_PUSHBUTTON, 320, 80, 70, 24);
  Dlg_Make(kCtlFilterDelete, L"Button", "Удалить", WS_TABSTOP | BS_PUSHBUTTON, 320, 110, 70, 24);
  Dlg_Make(kCtlFilterOk, L"Button", "OK", WS_TABSTOP | BS_PUSHBUTTON, 320, 240, 70, 24);
  Dlg_Make(kCtlFilterCancel, L"Button", "Отмена", WS_TABSTOP | BS_PUSHBUTTON, 320, 270, 70, 24);
  if (list) {
    // The count only reserves room for the rows ahead of the inserts. Redraw is off while they
    // run, so a long list is not repainted for each row.
    SendMessageW(list, LVM_SETITEMCOUNT, static_cast<WPARAM>(ranges.size()), 0);
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    for (const IpFilterRowRec& r : IpFilter_RowsOf(ranges)) Dlg_AddRow(list, {r.From, r.To, r.Comment}, r.Level);
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  }
  // Filling the list is no edit, so the mark starts at 0.
  Win_SetControlData(kCtlFilterList, 0);
  uint8_t on;
  {
    // Copied to a local so that the mutex is not held while the check box is set.
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    on = Settings.IP_Filter;
  }
  Dlg_SetChecked(kCtlFilterOn, on == 1);
  CueAndFocus(win, kCtlFilterCancel);
  ShowWindow(win, SW_SHOW);
  Win_UseGadgetList(GuiState.MainWindowHandle);
  return 0;
}

int Window_OnIpFilterEvent(const EventRec& ev) {
  if (ev.Kind == Ev_CloseWindow || Clicked(ev, kCtlFilterCancel)) {
    Close(kWinIpFilter);
  } else if (Clicked(ev, kCtlFilterEdit) ||
             (ev.Kind == Ev_Gadget && ev.Control == kCtlFilterList && ev.Type == EvT_LeftDoubleClick)) {
    EditRow();
  } else if (Clicked(ev, kCtlFilterAdd)) {
    AddRow();
  } else if (Clicked(ev, kCtlFilterDelete)) {
    DeleteRows(kCtlFilterList, kIpFilterBoxTitle);
  } else if (Clicked(ev, kCtlFilterOk)) {
    FilterOk();
  }
  return 0;
}

// --- window 13 -----------------------------------------------------------------------

int Window_OpenBlockedPeers() {
  // Taken once, so the header and the rows are worked out from the same moment.
  const int32_t now = plat::Time_LocalNow();
  HWND win = OpenWindow(kWinBlockedPeers, kBannedTitle, 500, 300, GuiState.MainWindowHandle);
  if (!win) return 0;
  Dlg_Make(kCtlBannedNote, L"Static", BanList_Header(now), SS_LEFT, 10, 4, 380, 16);
  HWND list = Dlg_MakeList(kCtlBannedList, 10, 30, 400, 264, 0, kListStyle);
  Dlg_AddColumn(list, 0, "IP", 88, LVCFMT_LEFT);
  Dlg_AddColumn(list, 1, "Дата добавлеия", 118, LVCFMT_LEFT);
  Dlg_AddColumn(list, 2, "Дата разблокировки", 170, LVCFMT_LEFT);
  Dlg_Make(kCtlBannedDelete, L"Button", "Удалить", WS_TABSTOP | BS_PUSHBUTTON, 420, 30, 70, 24);
  Dlg_Make(kCtlBannedOk, L"Button", "OK", WS_TABSTOP | BS_PUSHBUTTON, 420, 240, 70, 24);
  Dlg_Make(kCtlBannedCancel, L"Button", "Отмена", WS_TABSTOP | BS_PUSHBUTTON, 420, 270, 70, 24);
  Win_SetControlData(kCtlBannedList, 0);
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    // The rows are kept beyond this call because OK compares the control against them. The lock
    // covers the reading of Settings.BanList.
    g_ban_rows = BanList_Rows(Settings.BanList, now);
    for (size_t i = 0; list && i < g_ban_rows.size(); ++i) {
      const BanRowRec& r = g_ban_rows[i];
      Dlg_AddRow(list, {r.Ip, r.Added, r.Until}, static_cast<LPARAM>(i));
    }
  }
  ShowWindow(win, SW_SHOW);
  Win_UseGadgetList(GuiState.MainWindowHandle);
  return 0;
}

int Window_OnBlockedPeersEvent(const EventRec& ev) {
  if (ev.Kind == Ev_CloseWindow || Clicked(ev, kCtlBannedCancel)) {
    Close(kWinBlockedPeers);
  } else if (Clicked(ev, kCtlBannedDelete)) {
    DeleteRows(kCtlBannedList, kBannedBoxTitle);
  } else if (Clicked(ev, kCtlBannedOk)) {
    const int mark = Mark(kCtlBannedList);
    if (mark != 0) {
      HWND l = Win_Control(kCtlBannedList);
      // Finds the deleted bans by what is missing from the control, using the index in the row
      // data and not the row position. With three bans and the middle row deleted, the data left
      // is 0 and 2, so listed becomes true, false, true and ban 1 is lifted.
      std::vector<bool> listed(g_ban_rows.size(), false);
      for (int r = 0, n = Dlg_Rows(l); r < n; ++r) {
        const size_t i = static_cast<size_t>(Dlg_RowData(l, r));
        if (i < listed.size()) listed[i] = true;
      }
      std::vector<BanRec> deleted;
      for (size_t i = 0; i < listed.size(); ++i)
        if (!listed[i]) deleted.push_back(g_ban_rows[i].Ban);
      // Only the removed bans are passed, so one added while the window was open is not among
      // them.
      BanList_LiftDeleted(deleted, static_cast<uint8_t>(mark));
    }
    Close(kWinBlockedPeers);
  }
  return 0;
}

}  // namespace vk
