/*
 * Builds the settings window from the layout tables, moves values between its controls and
 * Settings, and handles its events. Opening creates and fills the controls before the window is
 * shown; events go through Window_OnSettingsEvent, while label edits of the advanced list are
 * answered directly in the window callback. Edited values stay in the controls until OK or Apply
 * reads them with ReadForm and AdvancedValues and hands them to Settings_ApplyForm; the advanced
 * reset works on Settings at once. W holds the state of the open window.
 */
#include "gui/SettingsWindow.h"

#include <commctrl.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "core/misc.h"
#include "gui/DialogControls.h"
#include "gui/Events.h"
#include "gui/Window.h"
#include "gui/model/AdvancedSettings.h"
#include "gui/model/SettingsForm.h"
#include "gui/model/WindowTables.h"
#include "peer/BlockPeer.h"
#include "platform/msgbox.h"
#include "platform/net.h"
#include "platform/win32/wide.h"

namespace vk {

SettingsWinEnvRec SettingsWinEnv;
// Handed to SettingsPage_Change as the page shown so far; Close sets it to -1.
int8_t SettingsShownPage = 0;

namespace {

constexpr COLORREF kHeaderBack = RGB(77, 134, 72);
constexpr int kIconImage = 12;
constexpr int kMenuOn = 107, kMenuOff = 108;
constexpr int kCtlSpinOut = 119, kCtlCheckOut = 118;
constexpr unsigned kSecondButtonDefault = 0x100;  // MB_DEFBUTTON2

// Replaced as a whole at each opening and filled by Build. The window handles die with their
// window; the Separator bitmap does not, so Close deletes it.
struct WinStateRec {
  // Becomes 1 once a range row is deleted or saved, and goes to Settings_ApplyForm together with
  // the form.
  uint8_t LocalRangesEdited = 0;
  std::map<int, int32_t> Last;        // the last valid value of each number field
  std::map<int, HWND> Spins;          // the arrows of each number field
  std::array<HTREEITEM, kSettingsPageCount> Items{};
  HBITMAP Separator = nullptr;
  HWND OutUnit = nullptr;             // the unit label beside 119
};
WinStateRec W;

HWND Ctl(int n) { return Win_Control(n); }

bool Checked(int n) { return Dlg_Checked(n); }
void SetChecked(int n, bool on) { Dlg_SetChecked(n, on); }

void Enable(int n, bool on) {
  if (HWND h = Ctl(n)) EnableWindow(h, on ? TRUE : FALSE);
  // The arrows are a window of their own, so they must follow the field or they would stay usable
  // beside a disabled one.
  auto spin = W.Spins.find(n);
  if (spin != W.Spins.end()) EnableWindow(spin->second, on ? TRUE : FALSE);
}

// Enables a container and every control in it.
void EnableGroup(int n, bool on) {
  HWND h = Ctl(n);
  if (!h) return;
  // Disabling the container alone would stop input but leave its children drawn as enabled, so
  // each direct child is switched too.
  EnableWindow(h, on ? TRUE : FALSE);
  for (HWND c = GetWindow(h, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) EnableWindow(c, on ? TRUE : FALSE);
}

int Rows(int n) { return Dlg_Rows(Ctl(n)); }

// --- building --------------------------------------------------------------------

HWND MakeNumber(const SettingsCtlDef& c) {
  const FormFieldDef* f = SettingsForm_Field(c.Id);
  if (!f) return nullptr;
  HWND spin = nullptr;
  // The text limit is the digit count of the upper bound: a Hi of 65535 allows 5 characters.
  HWND edit = Dlg_MakeNumberField(c.Id, c.X, c.Y, c.W, c.H, f->Lo, f->Hi,
                                  static_cast<int>(std::to_string(f->Hi).size()), spin);
  if (spin) W.Spins[c.Id] = spin;
  return edit;
}

// Makes the pages, then the controls of the table, then the tree and the buttons. The creation
// calls name no parent; Win_UseGadgetList chooses it, so it must be called whenever the parent
// changes.
void Build(HWND win) {
  std::map<int, HWND> parents;
  parents[0] = win;
  Win_UseGadgetList(win);
  for (int p = 0; p < kSettingsPageCount; ++p) {
    HWND page = Win_CreateContainer(kCtlFirstPage + p, 132, 10, 404, 340);
    // The pages share one rectangle, so they start hidden and are shown one at a time.
    if (page) ShowWindow(page, SW_HIDE);
    parents[kCtlFirstPage + p] = page;
  }
  for (const SettingsCtlDef& c : SettingsLayout()) {
    // A parent not built yet reads as null here and its control is skipped, so a container must
    // come before its children in the table.
    HWND parent = parents[c.Parent];
    if (!parent) continue;
    Win_UseGadgetList(parent);
    // Every negative id is created as -1; the table's -2 serves only to find the unit label kept
    // in W.OutUnit.
    const int id = c.Id < 0 ? -1 : c.Id;
    HWND h = nullptr;
    switch (c.Kind) {
      case SetKind::Check:
        h = Win_CreateControl(id, L"Button", c.Text, WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, c.X, c.Y, c.W, c.H);
        break;
      case SetKind::Number: h = MakeNumber(c); break;
      case SetKind::Label:
        h = Win_CreateControl(id, L"Static", c.Text, WS_VISIBLE | SS_LEFTNOWORDWRAP, c.X, c.Y, c.W, c.H);
        if (c.Id == -2) W.OutUnit = h;
        break;
      case SetKind::Text:
        h = Win_CreateControl(id, L"Static", c.Text, WS_VISIBLE | SS_LEFT, c.X, c.Y, c.W, c.H);
        break;
      case SetKind::Header:
        h = Win_CreateControl(id, L"Static", c.Text, WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE, c.X, c.Y, c.W, c.H);
        if (h) {
          // A header may have no number in the table, so the number is asked back from the handle.
          Win_SetControlColor(Win_ControlNumber(h), RGB(255, 255, 255), kHeaderBack);
          if (GuiState.Font2) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(GuiState.Font2), TRUE);
        }
        break;
      case SetKind::Group:
        h = Win_CreateControl(id, L"Button", c.Text, WS_VISIBLE | BS_GROUPBOX, c.X, c.Y, c.W, c.H);
        break;
      case SetKind::Frame:
        h = Win_CreateControl(id, L"Static", "", WS_VISIBLE | SS_ETCHEDFRAME, c.X, c.Y, c.W, c.H);
        break;
      case SetKind::Button:
        h = Win_CreateControl(id, L"Button", c.Text, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, c.X, c.Y, c.W, c.H);
        break;
      case SetKind::List:
        if (c.Id == kCtlLocalRanges) {
          h = Dlg_MakeList(c.Id, c.X, c.Y, c.W, c.H, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_INFOTIP);
          int i = 0;
          for (const SetColumnDef& col : LocalRangeColumns())
            Dlg_AddColumn(h, i++, col.Title, col.Width, col.Centred ? LVCFMT_CENTER : LVCFMT_LEFT);
        } else {
          // The value sits in column 0 because a list view can edit only that column's text in
          // place.
          h = Dlg_MakeList(c.Id, c.X, c.Y, c.W, c.H, LVS_SINGLESEL | LVS_NOSORTHEADER,
                       LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_INFOTIP | LVS_EX_DOUBLEBUFFER);
          Dlg_AddColumn(h, 0, "Значение", 170, LVCFMT_LEFT);
          Dlg_AddColumn(h, 1, "Параметр", 190, LVCFMT_LEFT);
          int order[2] = {1, 0};  // the name left of its value
          SendMessageW(h, LVM_SETCOLUMNORDERARRAY, 2, reinterpret_cast<LPARAM>(order));
        }
        break;
      case SetKind::IpAddress:
        h = Win_CreateControl(id, WC_IPADDRESSW, "", WS_VISIBLE | WS_TABSTOP, c.X, c.Y, c.W, c.H);
        break;
      case SetKind::Edit:
        h = Win_CreateControl(id, L"Edit", "", WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, c.X, c.Y, c.W, c.H,
                              WS_EX_CLIENTEDGE);
        break;
      case SetKind::Container: h = Win_CreateContainer(id, c.X, c.Y, c.W, c.H); break;
    }
    if (c.Kind == SetKind::Container) parents[c.Id] = h;
  }
  Win_UseGadgetList(win);
  HWND tree = Win_CreateControl(kCtlPageTree, WC_TREEVIEWW, "",
                                WS_VISIBLE | WS_TABSTOP | TVS_SHOWSELALWAYS | TVS_HASBUTTONS | TVS_HASLINES |
                                    TVS_LINESATROOT,
                                4, 10, 124, 338, WS_EX_CLIENTEDGE);
  HTREEITEM parent = TVI_ROOT;
  int index = 0;
  for (const PageItemDef& p : SettingsPageItems()) {
    std::wstring text = plat::Wide(p.Text);
    TVINSERTSTRUCTW ins{};
    // An item of a deeper level hangs under the last level 0 item before it.
    ins.hParent = p.Level == 0 ? TVI_ROOT : parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM;
    ins.item.pszText = text.data();
    // The running index is the page number: SelectedPage reads it back from lParam, and SelectPage
    // finds the item under the same index in W.Items.
    ins.item.lParam = index;
    HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
    if (p.Level == 0) parent = item;
    W.Items[static_cast<size_t>(index++)] = item;
  }
  W.Separator = Gui_CreateSeparatorImage(kSettingsW);
  Win_CreateImage(kCtlSettingsSeparator, 0, 358, kSettingsW, 2, W.Separator);
  Win_CreateControl(kCtlSettingsOk, L"Button", "OK", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 230, 368, 80, 24);
  Win_CreateControl(kCtlSettingsCancel, L"Button", "Отмена", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 320, 368, 80, 24);
  Win_CreateControl(kCtlSettingsApply, L"Button", "Применить", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 410, 368, 80,
                    24);
  for (const TipDef& t : SettingsTips()) Win_SetControlToolTip(t.Id, t.Text);
}

int SelectedPage() {
  HWND tree = Ctl(kCtlPageTree);
  if (!tree) return -1;
  HTREEITEM sel = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  if (!sel) return -1;
  TVITEMW item{};
  item.mask = TVIF_PARAM | TVIF_HANDLE;
  item.hItem = sel;
  SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  return static_cast<int>(item.lParam);
}

// Moves only the tree's selection; showing and hiding the pages is left to OnPageChange and
// ShowPage.
void SelectPage(int page) {
  if (page < 0 || page >= kSettingsPageCount) return;
  SendMessageW(Ctl(kCtlPageTree), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(W.Items[static_cast<size_t>(page)]));
}

void ShowPage(int page, bool on) {
  if (HWND h = Ctl(kCtlFirstPage + page)) ShowWindow(h, on ? SW_SHOW : SW_HIDE);
}

// --- the values ------------------------------------------------------------------

void ApplyEnabled() {
  std::map<int, int32_t> v;
  // A click on one of these four check boxes brings OnGadget back here.
  for (int n : {110, 114, 116, 128}) v[n] = Checked(n) ? 1 : 0;
  const SettingsEnabledRec e = SettingsForm_Enabled(v);
  Enable(109, e.Port);
  EnableGroup(kCtlLanGroup, e.LanGroup);
  // EnableGroup switches each direct child of a container, so rules for single controls come after
  // it, or they could be overwritten.
  Enable(117, e.InSpeed && e.LanGroup);
  EnableGroup(kCtlLocalGroup, e.LocalGroup);
  // 118, 119 and the unit beside 119 never take input.
  Enable(kCtlCheckOut, false);
  Enable(kCtlSpinOut, false);
  if (W.OutUnit) EnableWindow(W.OutUnit, FALSE);
  // The range editor takes input only while a range is added or edited.
  uint8_t mode;
  {
    // The mode is copied out so that no control is touched with the lock held.
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    mode = Settings.RangeEditMode;
  }
  // EnableGroup may just have enabled the editor along with its group, so it is shut again unless
  // an edit is under way.
  if (e.LocalGroup && mode == 0)
    for (int n = kCtlRangeFirst; n <= kCtlRangeLast; ++n) Enable(n, false);
}

void SetNumber(int n, int32_t v) {
  W.Last[n] = v;
  auto spin = W.Spins.find(n);
  Dlg_SetNumber(n, spin == W.Spins.end() ? nullptr : spin->second, v);
}

int32_t NumberOf(int n) {
  // The last valid value is passed along as the one to keep when the text is no number within
  // Lo..Hi. A field without an entry in W.Last gets one of 0 here.
  const FormFieldDef* f = SettingsForm_Field(n);
  const int32_t last = W.Last[n];
  return f ? NumberField_Value(Win_GetControlText(n), f->Lo, f->Hi, last) : last;
}

// Reads only the controls, so it must run before Close destroys them. Checks become 0 or 1, ranges
// keep the order of their rows, and Pos is 0 when no page is selected.
SettingsFormRec ReadForm() {
  SettingsFormRec form;
  for (const FormFieldDef& f : SettingsForm_Fields())
    form.Values[f.Control] = f.Kind == SetKind::Check ? (Checked(f.Control) ? 1 : 0) : NumberOf(f.Control);
  HWND l = Ctl(kCtlLocalRanges);
  for (int r = 0, n = Rows(kCtlLocalRanges); r < n; ++r)
    form.Ranges.push_back({Window_ListCellText(l, r, 0), Window_ListCellText(l, r, 1), Window_ListCellText(l, r, 2)});
  const int page = SelectedPage();
  form.Pos = static_cast<uint8_t>(page < 0 ? 0 : page);
  return form;
}

// The texts of the value column from top to bottom. A row's position is all that ties a text to
// its setting, so the rows must keep the order in which Window_FillAdvancedSettingsList added
// them.
std::vector<std::string> AdvancedValues() {
  std::vector<std::string> v;
  HWND l = Ctl(kCtlAdvancedList);
  for (int r = 0, n = Rows(kCtlAdvancedList); r < n; ++r) v.push_back(Window_ListCellText(l, r, 0));
  return v;
}

// Rebuilds the table from Settings, so that it shows the values in force and not what was typed.
// Deleting the rows loses the selection, which is therefore noted by index and put back.
void RefillAdvanced() {
  HWND l = Ctl(kCtlAdvancedList);
  const int selected = static_cast<int>(SendMessageW(l, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  SendMessageW(l, LVM_DELETEALLITEMS, 0, 0);
  Window_FillAdvancedSettingsList();
  if (selected >= 0) Dlg_SelectOnly(l, selected);
}

// The bitmap is deleted only after the window that shows it has been closed, and the maps are
// emptied because the handles in them are then dead.
void Close(bool cancelled) {
  if (cancelled) W.LocalRangesEdited = 0;
  Win_CloseWindow(kWinSettings);
  if (W.Separator) DeleteObject(W.Separator);
  W.Separator = nullptr;
  W.Spins.clear();
  W.Last.clear();
  W.OutUnit = nullptr;
  SettingsShownPage = -1;
}

// OK and Apply; false when "Setting.dat" could not be written.
bool OkOrApply(bool ok) {
  // The form is read in full before the lines below overwrite the port field and the advanced
  // table.
  const SettingsFormRec form = ReadForm();
  const SettingsApplyResult r = Settings_ApplyForm(form, AdvancedValues(), W.LocalRangesEdited);
  // The port in the result may differ from the one typed, so the field is set to it.
  SetNumber(109, r.Port);
  if (!r.Saved) {
    // The values are in effect; the window keeps them so that the user may try again.
    plat::Ui_MessageBox(kSettingsTitle, kMsgSettingsSaveFailed, plat::MB_IconError);
    RefillAdvanced();
    return false;
  }
  if (ok) Close(false);
  else RefillAdvanced();
  return true;
}

// --- page 5: the local-range editor ---------------------------------------------------

void Warn(const std::string& text) { plat::Ui_MessageBox(kLocalRangesTitle, text, plat::MB_IconWarning); }

void EnableEditor(bool on) {
  for (int n = kCtlRangeFirst; n <= kCtlRangeLast; ++n) Enable(n, on);
}

void RangeAdd() {
  std::lock_guard<Mutex> lock(Settings.SettingsMutex);
  // Mode 1 with index -1 stands for a new range, tied to no row of the list.
  Settings.RangeEditMode = 1;
  Settings.RangeEditIndex = -1;
  EnableEditor(true);
  Win_SetControlText(kCtlRangeName, "");
  Dlg_ClearIp(kCtlRangeFrom);
  Dlg_ClearIp(kCtlRangeTo);
}

void RangeEdit(bool double_click) {
  const std::vector<int> rows = Dlg_SelectedRows(Ctl(kCtlLocalRanges));
  // A double click that finds no selected row ends an edit under way; the button asks for a row
  // instead.
  if (rows.empty()) {
    if (double_click) Window_ResetLocalRangeEditor();
    else Warn(kMsgChooseRow);
    return;
  }
  HWND l = Ctl(kCtlLocalRanges);
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    // Mode 2 edits the row in RangeEditIndex; of several selected rows, the front one of the list
    // returned is taken.
    Settings.RangeEditMode = 2;
    Settings.RangeEditIndex = static_cast<int32_t>(rows.front());
  }
  EnableEditor(true);
  Win_SetControlText(kCtlRangeName, Window_ListCellText(l, rows.front(), 0));
  Dlg_SetIp(kCtlRangeFrom, Net_IpToLong(Window_ListCellText(l, rows.front(), 1)));
  Dlg_SetIp(kCtlRangeTo, Net_IpToLong(Window_ListCellText(l, rows.front(), 2)));
}

void RangeDelete() {
  const std::vector<int> rows = Dlg_SelectedRows(Ctl(kCtlLocalRanges));
  if (rows.empty()) {
    Warn(kMsgChooseRow);
    return;
  }
  // Any answer but Yes leaves the rows alone, and the second button, No, is the default.
  if (plat::Ui_MessageBox(kLocalRangesTitle, LocalRange_DeleteQuestion(rows.size()),
                          plat::MB_YesNo | plat::MB_IconQuestion | kSecondButtonDefault) != plat::MBR_Yes)
    return;
  Dlg_DeleteSelectedRows(Ctl(kCtlLocalRanges));
  // The edited row may have moved: with row 1 deleted, the old row 3 is now row 2. An edit under
  // way is therefore dropped rather than saved into the wrong row.
  Window_ResetLocalRangeEditor();
  W.LocalRangesEdited = 1;
}

void RangeSave() {
  uint8_t mode;
  int32_t index;
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    mode = Settings.RangeEditMode;
    index = Settings.RangeEditIndex;
  }
  const int32_t from = Dlg_Ip(kCtlRangeFrom), to = Dlg_Ip(kCtlRangeTo);
  // An empty text means that the range may be stored. Otherwise the editor stays open with its
  // input, so that the user can correct it.
  const std::string problem =
      LocalRange_SaveCheck(mode, index, static_cast<size_t>(Rows(kCtlLocalRanges)), from, to);
  if (!problem.empty()) {
    Warn(problem);
    return;
  }
  HWND l = Ctl(kCtlLocalRanges);
  // An address held as int32_t can be negative; the cast to uint32_t keeps its bits for the
  // conversion to text.
  const std::vector<std::string> cells = {Win_GetControlText(kCtlRangeName),
                                          plat::Net_AddrText(static_cast<uint32_t>(from)),
                                          plat::Net_AddrText(static_cast<uint32_t>(to))};
  // A new range becomes a row of its own; an edited one overwrites the three cells of its row and
  // keeps its place.
  if (mode == 1) {
    Dlg_AddRow(l, cells, 0);
  } else {
    for (int c = 0; c < 3; ++c) Dlg_SetCell(l, index, c, cells[static_cast<size_t>(c)]);
  }
  Window_ResetLocalRangeEditor();
  // So far only the list has changed; the flag goes along with the next OK or Apply.
  W.LocalRangesEdited = 1;
}

// --- page 6: the advanced table --------------------------------------------------------

bool OnOffRow(HWND list, int row) { return Dlg_RowData(list, row) == 1; }

// The cell under the mouse decides how a value is edited: an on/off row gets the popup menu, any
// other row an edit box in the cell.
void OnAdvancedClick() {
  HWND l = Ctl(kCtlAdvancedList);
  const int selected = static_cast<int>(SendMessageW(l, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  if (selected < 0) return;
  const POINT screen = Window_CursorPos();
  LVHITTESTINFO hit{};
  hit.pt = screen;
  ScreenToClient(l, &hit.pt);
  SendMessageW(l, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  // iSubItem goes by column index, not by place on the screen, so the value is 0 although it is
  // drawn on the right.
  if (hit.iItem < 0 || hit.iSubItem != 0) return;  // only the value column
  if (OnOffRow(l, hit.iItem)) {
    HMENU menu = Win_Menu(kMenuOnOff);
    if (!menu) return;
    const bool on = Window_ListCellText(l, hit.iItem, 0) == kOn;
    // The marks come from the cell's text and not from Settings, since a change in the table may
    // not be applied yet.
    CheckMenuItem(menu, kMenuOn, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
    CheckMenuItem(menu, kMenuOff, MF_BYCOMMAND | (on ? MF_UNCHECKED : MF_CHECKED));
    HWND win = Win_WindowHwnd(kWinSettings);
    // The choice is not known when this returns to the click: it arrives as Ev_Menu and
    // OnOnOffMenu carries it out.
    if (SettingsWinEnv.ShowPopupMenu) SettingsWinEnv.ShowPopupMenu(menu, screen.x, screen.y, win);
    else TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, screen.x, screen.y, 0, win, nullptr);
    return;
  }
  // A list view opens a label edit only with this style set and the focus on the list. The style
  // is set just for this edit; NoLabelEditing removes it, so that an ordinary click does not start
  // one.
  SetWindowLongPtrW(l, GWL_STYLE, GetWindowLongPtrW(l, GWL_STYLE) | LVS_EDITLABELS);
  SetFocus(l);
  HWND edit = reinterpret_cast<HWND>(SendMessageW(l, LVM_EDITLABELW, static_cast<WPARAM>(hit.iItem), 0));
  if (edit) {
    SetWindowLongPtrW(edit, GWL_STYLE, GetWindowLongPtrW(edit, GWL_STYLE) | ES_NUMBER);
    SendMessageW(edit, EM_LIMITTEXT, kAdvancedEditChars, 0);
  }
}

void OnOnOffMenu(int command) {
  HWND l = Ctl(kCtlAdvancedList);
  const int selected = static_cast<int>(SendMessageW(l, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  // The command carries no row, so the selected row is used, after a check that it is an on/off
  // row.
  if (selected < 0 || !OnOffRow(l, selected)) return;
  Dlg_SetCell(l, selected, 0, command == kMenuOn ? kOn : kOff);
}

void OnAdvancedReset() {
  if (plat::Ui_MessageBox(kAdvancedResetTitle, kAdvancedResetQuestion,
                          plat::MB_YesNo | plat::MB_IconQuestion | kSecondButtonDefault) != plat::MBR_Yes)
    return;
  SendMessageW(Ctl(kCtlAdvancedList), LVM_DELETEALLITEMS, 0, 0);
  {
    // The lock is released before the refill, which takes SettingsMutex itself.
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    Settings_Validate(1);
  }
  Window_FillAdvancedSettingsList();
}

void NoLabelEditing(HWND list) {
  SetWindowLongPtrW(list, GWL_STYLE, GetWindowLongPtrW(list, GWL_STYLE) & ~static_cast<LONG_PTR>(LVS_EDITLABELS));
}

// --- events ---------------------------------------------------------------------

void OnPageChange() {
  bool reset = false;
  uint8_t pos;
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    pos = Settings.Pos;
  }
  const int selected = SelectedPage();
  const int old = SettingsPage_Change(SettingsShownPage, pos, selected, reset);
  // A negative result means that there is nothing to switch. The new page is shown before the old
  // one is hidden, so that the area is not blank in between.
  if (old < 0) return;
  ShowPage(selected, true);
  ShowPage(old, false);
  if (reset) Window_ResetLocalRangeEditor();
}

void OnSerialLoad() {
  // The question comes only when the box is ticked while the stored setting is still 0; if it is
  // already stored as on, no consent is asked. Any answer but Yes takes the tick off again.
  if (!Checked(kCtlSerialLoad)) return;
  uint8_t stored;
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    stored = Settings.SerialLoadPiece;
  }
  if (stored != 0) return;
  if (plat::Ui_MessageBox(kSettingsTitle, kMsgSerialQuestion,
                          plat::MB_YesNo | plat::MB_IconWarning | kSecondButtonDefault) != plat::MBR_Yes)
    SetChecked(kCtlSerialLoad, false);
}

// Sorted by event type as well as by control: changes are used up before clicks, and the two lists
// are served first because they act on double clicks, which the switch at the end never sees.
void OnGadget(const EventRec& ev) {
  const int n = ev.Control;
  if (n == kCtlPageTree) {
    if (ev.Type == EvT_Change) OnPageChange();
    return;
  }
  if (ev.Type == EvT_Change) {
    // A number field's value follows its text while that is in range.
    if (const FormFieldDef* f = SettingsForm_Field(n); f && f->Kind == SetKind::Number) W.Last[n] = NumberOf(n);
    return;
  }
  if (n == kCtlLocalRanges) {
    if (ev.Type == EvT_LeftDoubleClick) RangeEdit(true);
    return;
  }
  if (n == kCtlAdvancedList) {
    if (ev.Type == EvT_LeftClick || ev.Type == EvT_LeftDoubleClick) OnAdvancedClick();
    return;
  }
  if (ev.Type != EvT_LeftClick) return;
  switch (n) {
    case 110:
    case 114:
    case 116:
    case 128: ApplyEnabled(); break;
    case kCtlSerialLoad: OnSerialLoad(); break;
    case kCtlRangeAdd: RangeAdd(); break;
    case kCtlRangeEdit: RangeEdit(false); break;
    case kCtlRangeDelete: RangeDelete(); break;
    case kCtlRangeSave: RangeSave(); break;
    case kCtlAdvancedReset: OnAdvancedReset(); break;
    case kCtlSettingsOk: OkOrApply(true); break;
    case kCtlSettingsApply: OkOrApply(false); break;
    case kCtlSettingsCancel: Close(true); break;
    default: break;
  }
}

}  // namespace

// --- public ---------------------------------------------------------------------------

int Window_FillAdvancedSettingsList() {
  // Only adds rows, so whoever refills the list deletes the old ones first. The texts are copied
  // under the lock and put into the list after it is released.
  HWND l = Ctl(kCtlAdvancedList);
  if (!l) return 0;
  std::vector<std::string> values;
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    values = Advanced_ValueTexts(Settings);
  }
  int i = 0;
  for (const AdvancedRowDef& row : Advanced_Rows()) {
    // Values and row definitions run in parallel and must agree in order and length. The row data
    // 1 is what OnOffRow tests later.
    Dlg_AddRow(l, {values[static_cast<size_t>(i)], row.Name}, row.OnOff ? 1 : 0);
    ++i;
  }
  return 0;
}

int Window_ResetLocalRangeEditor() {
  EnableEditor(false);
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    // Mode 0 means that no edit is under way; its index -2 differs from the -1 of a new range.
    Settings.RangeEditMode = 0;
    Settings.RangeEditIndex = -2;
  }
  Win_SetControlText(kCtlRangeName, "");
  Dlg_ClearIp(kCtlRangeFrom);
  Dlg_ClearIp(kCtlRangeTo);
  return 0;
}

int Window_LoadSettingsControls() {
  const SettingsFormRec form = SettingsForm_Load(Settings);
  for (const FormFieldDef& f : SettingsForm_Fields()) {
    // at() throws for a missing key, so the loaded form must hold a value for each field of the
    // table.
    const int32_t v = form.Values.at(f.Control);
    if (f.Kind == SetKind::Check) SetChecked(f.Control, v == 1);
    else SetNumber(f.Control, v);
  }
  HWND l = Ctl(kCtlLocalRanges);
  SendMessageW(l, LVM_DELETEALLITEMS, 0, 0);
  for (const LocalRangeRowRec& r : form.Ranges) Dlg_AddRow(l, {r.Name, r.From, r.To}, 0);
  // Works from the state of the check boxes, so it comes after they are set.
  ApplyEnabled();
  // ApplyEnabled does not shut the editor while an edit mode is stored, so that is done here in
  // any case.
  EnableEditor(false);
  SelectPage(form.Pos);
  ShowPage(form.Pos, true);
  return 0;
}

int Window_OpenSettings() {
  HWND win = Win_OpenWindow(kWinSettings, 0, 0, kSettingsW, kSettingsH, kSettingsTitle,
                            WinF_Invisible | WinF_Caption | WinF_SystemMenu | WinF_CenterParent,
                            GuiState.MainWindowHandle);
  if (!win) return 0;
  // Must come before Build, which stores its handles in W.
  W = WinStateRec{};
  Build(win);
  Window_FillAdvancedSettingsList();
  // Each item once, in order: the parent items open.
  for (int p = 0; p < kSettingsPageCount; ++p) SelectPage(p);
  // Comes after the walk over the tree, so that the saved page is the last one selected.
  Window_LoadSettingsControls();
  if (HICON icon = Gui_PackIcon(kIconImage)) SendMessageW(win, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  // Build leaves the settings window as the target of control creation; later controls go to the
  // main window again.
  Win_UseGadgetList(GuiState.MainWindowHandle);
  SetFocus(Ctl(kCtlPageTree));
  SendMessageW(win, WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
  // The window was opened invisible, so the user does not see it being built and filled.
  ShowWindow(win, SW_SHOW);
  Win_SetCallback(kWinSettings, &Controls_SettingsWindowCallback);
  return 0;
}

int Window_OnSettingsEvent(const EventRec& ev) {
  switch (ev.Kind) {
    // Closing the window from its caption counts as Cancel.
    case Ev_CloseWindow: Close(true); break;
    case Ev_Gadget: OnGadget(ev); break;
    case Ev_Menu:
      if (ev.Control == kMenuOn || ev.Control == kMenuOff) OnOnOffMenu(ev.Control);
      break;
    default: break;
  }
  return 0;
}

// The list view takes its answer to a label edit from the return value, so these notifications are
// settled here and not as events. Everything else returns kWin_Default.
LRESULT Controls_SettingsWindowCallback(HWND, UINT msg, WPARAM, LPARAM lp) {
  if (msg != WM_NOTIFY || !lp) return kWin_Default;
  const NMHDR* n = reinterpret_cast<const NMHDR*>(lp);
  HWND list = Ctl(kCtlAdvancedList);
  if (!list || n->hwndFrom != list) return kWin_Default;
  if (n->code == LVN_BEGINLABELEDITW) {
    const auto* d = reinterpret_cast<const NMLVDISPINFOW*>(lp);
    if (OnOffRow(list, d->item.iItem)) {
      NoLabelEditing(list);
      return TRUE;  // refused
    }
    return FALSE;
  }
  if (n->code == LVN_ENDLABELEDITW) {
    const auto* d = reinterpret_cast<const NMLVDISPINFOW*>(lp);
    NoLabelEditing(list);
    // An empty text or a cancelled edit keeps the value.
    return d->item.pszText && d->item.pszText[0] ? TRUE : FALSE;
  }
  return kWin_Default;
}

}  // namespace vk
