// Small helpers of the dialogs over numbered controls: check boxes,
// IP-address controls, number fields with arrows and report lists.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vk {

// A visible control in the current gadget list (Win_CreateControl).
HWND Dlg_Make(int number, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h,
              DWORD ex_style = 0);

bool Dlg_Checked(int number);
void Dlg_SetChecked(int number, bool on);

// IP-address controls in the program's address form (first octet lowest);
// an empty control reads 0.
int32_t Dlg_Ip(int number);
void Dlg_SetIp(int number, int32_t ip);
void Dlg_ClearIp(int number);

// A digits-only edit with arrows for lo..hi at most chars long, numbered
// number, in the current gadget list. The arrows are returned in spin.
HWND Dlg_MakeNumberField(int number, int x, int y, int w, int h, int32_t lo, int32_t hi, int chars, HWND& spin);
void Dlg_SetNumber(int number, HWND spin, int32_t value);

// Report lists.
HWND Dlg_MakeList(int number, int x, int y, int w, int h, DWORD style, DWORD ex_style);
void Dlg_AddColumn(HWND list, int index, const std::string& title, int width, int fmt);
int Dlg_Rows(HWND list);
std::vector<int> Dlg_SelectedRows(HWND list);
int Dlg_AddRow(HWND list, const std::vector<std::string>& cells, LPARAM data);
void Dlg_SetCell(HWND list, int row, int column, const std::string& text);
LPARAM Dlg_RowData(HWND list, int row);
void Dlg_SetRowData(HWND list, int row, LPARAM data);
// row becomes the only selected and focused row (-1: none).
void Dlg_SelectOnly(HWND list, int row);
// Deletes the selected rows; returns how many.
size_t Dlg_DeleteSelectedRows(HWND list);

// Disables main window 2 while a dialog is open, and gives it back.
void Dlg_DisableMain();
void Dlg_EnableMain();

}  // namespace vk
