/*
 * Builds, fills and reads dialog controls by sending them window messages. Check boxes and address
 * fields are reached by control number, and a number without a control is passed over or reads as
 * false or 0; lists are reached by handle. New controls go into the gadget list that is current,
 * so a dialog has to select its own list before it calls the functions that make them.
 */
#include "gui/DialogControls.h"

#include <commctrl.h>

#include "core/misc.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "platform/win32/wide.h"

namespace vk {

HWND Dlg_Make(int number, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h,
              DWORD ex_style) {
  return Win_CreateControl(number, cls, text, WS_VISIBLE | style, x, y, w, h, ex_style);
}

bool Dlg_Checked(int number) {
  HWND h = Win_Control(number);
  return h && SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void Dlg_SetChecked(int number, bool on) {
  if (HWND h = Win_Control(number)) SendMessageW(h, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

// The control's value has the first octet highest.
int32_t Dlg_Ip(int number) {
  DWORD v = 0;
  HWND h = Win_Control(number);
  // IPM_GETADDRESS returns how many fields are filled, so 0 means that nothing was entered.
  if (!h || SendMessageW(h, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&v)) == 0) return 0;
  return Bits_Swap32(v);
}

void Dlg_SetIp(int number, int32_t ip) {
  if (HWND h = Win_Control(number))
    SendMessageW(h, IPM_SETADDRESS, 0, static_cast<LPARAM>(static_cast<uint32_t>(Bits_Swap32(static_cast<uint32_t>(ip)))));
}

void Dlg_ClearIp(int number) {
  if (HWND h = Win_Control(number)) SendMessageW(h, IPM_CLEARADDRESS, 0, 0);
}

HWND Dlg_MakeNumberField(int number, int x, int y, int w, int h, int32_t lo, int32_t hi, int chars, HWND& spin) {
  // Set before the first return, so the caller never sees a stale handle.
  spin = nullptr;
  HWND edit = Win_CreateControl(number, L"Edit", "", WS_VISIBLE | WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL, x, y, w, h,
                                WS_EX_CLIENTEDGE);
  if (!edit) return nullptr;
  // The length limit holds for typing, not for text the program sets. The range below binds the
  // arrows only, so whoever reads the field must bound a typed number.
  SendMessageW(edit, EM_LIMITTEXT, static_cast<WPARAM>(chars), 0);
  // The zero size is no matter: on UDM_SETBUDDY the arrows place themselves at the edit's right
  // edge. UDS_NOTHOUSANDS keeps separators out of the text, where a reader that stops at the first
  // non-digit would lose the rest.
  spin = Win_CreateControl(-1, UPDOWN_CLASSW, "",
                           WS_VISIBLE | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 0, 0);
  if (spin) {
    SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit), 0);
    SendMessageW(spin, UDM_SETRANGE32, static_cast<WPARAM>(lo), static_cast<LPARAM>(hi));
  }
  return edit;
}

void Dlg_SetNumber(int number, HWND spin, int32_t value) {
  Win_SetControlText(number, std::to_string(value));
  // Moves the arrows' own position along with the text, so that the next click counts on from
  // value.
  if (spin) SendMessageW(spin, UDM_SETPOS32, 0, value);
}

HWND Dlg_MakeList(int number, int x, int y, int w, int h, DWORD style, DWORD ex_style) {
  HWND l = Win_CreateControl(number, WC_LISTVIEWW, "", WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | style,
                             x, y, w, h, WS_EX_CLIENTEDGE);
  // Mask and value are the same bits, so the styles given are switched on and others stay as they
  // are.
  if (l) SendMessageW(l, LVM_SETEXTENDEDLISTVIEWSTYLE, ex_style, ex_style);
  return l;
}

void Dlg_AddColumn(HWND list, int index, const std::string& title, int width, int fmt) {
  std::wstring t = plat::Wide(title);
  LVCOLUMNW col{};
  col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
  col.fmt = fmt;
  col.cx = width;
  col.pszText = t.data();
  SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&col));
}

int Dlg_Rows(HWND list) { return list ? static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)) : 0; }

std::vector<int> Dlg_SelectedRows(HWND list) {
  std::vector<int> rows;
  // The search begins after the row it is given: -1 starts at the top, and a result of -1 ends the
  // loop. Rows therefore come in ascending order, which Dlg_DeleteSelectedRows relies on; a null
  // list gives none.
  for (int i = -1; list && (i = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, i, LVNI_SELECTED))) >= 0;)
    rows.push_back(i);
  return rows;
}

void Dlg_SetCell(HWND list, int row, int column, const std::string& text) {
  std::wstring w = plat::Wide(text);
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = w.data();
  SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

int Dlg_AddRow(HWND list, const std::vector<std::string>& cells, LPARAM data) {
  std::wstring first = plat::Wide(cells.empty() ? "" : cells[0]);
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = Dlg_Rows(list);
  item.pszText = first.data();
  item.lParam = data;
  // The index asked for is the end of the list, but a sorting list may place the row elsewhere, so
  // the other cells go by the index returned. It is -1 on failure, and then no cell is written.
  const int row = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  for (size_t c = 1; row >= 0 && c < cells.size(); ++c) Dlg_SetCell(list, row, static_cast<int>(c), cells[c]);
  return row;
}

LPARAM Dlg_RowData(HWND list, int row) {
  // Zeroed first, so a row that does not exist reads as 0.
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  return item.lParam;
}

void Dlg_SetRowData(HWND list, int row, LPARAM data) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  item.lParam = data;
  SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

void Dlg_SelectOnly(HWND list, int row) {
  // An empty state under this mask clears both bits, and row -1 applies it to all rows; after that
  // the one row is set.
  LVITEMW state{};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
  if (row < 0) return;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
}

size_t Dlg_DeleteSelectedRows(HWND list) {
  const std::vector<int> rows = Dlg_SelectedRows(list);
  SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  // From the last row up, because a deletion moves the rows below it. With rows 1 and 3 selected,
  // deleting 1 first would turn 3 into 2.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) SendMessageW(list, LVM_DELETEITEM, static_cast<WPARAM>(*it), 0);
  SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  // Switching redraw back on does not paint what changed meanwhile, so the whole list is marked
  // for painting.
  InvalidateRect(list, nullptr, TRUE);
  return rows.size();
}

void Dlg_DisableMain() {
  if (HWND m = GuiState.MainWindowHandle) EnableWindow(m, FALSE);
}

void Dlg_EnableMain() {
  if (HWND m = GuiState.MainWindowHandle) EnableWindow(m, TRUE);
}

}  // namespace vk
