/*
 * Runs three small dialogs over the main window: one for a label, one for speed limits and one for
 * adding a peer. An open function builds the window, disables the main window and returns without
 * waiting; an event function is later given the dialog's events and acts on them. What the dialog
 * is about is kept between the two in LabelTargets, in data attached to a control, or in
 * CommandState. The event functions close through CloseDialog, which also gives the main window
 * back.
 */
#include "gui/Dialogs.h"

#include <commctrl.h>

#include <string>

#include "gui/Commands.h"
#include "gui/DialogControls.h"
#include "gui/Window.h"
#include "gui/model/Dialogs.h"
#include "gui/model/TorrentMenu.h"
#include "gui/model/WindowTables.h"
#include "platform/msgbox.h"
#include "platform/win32/wide.h"

namespace vk {

// Collected when the label dialog opens and used on OK, so the label goes to the torrents selected
// at the opening.
std::list<LabelTargetRec> LabelTargets;

namespace {

enum : int {
  kCtlLabelCombo = 151,
  kCtlLabelOk = 152,
  kCtlLabelCancel = 153,
  kCtlLimitNote = 171,
  kCtlLimitDown = 174,
  kCtlLimitUp = 175,
  kCtlLimitApply = 178,
  kCtlPeerIp = 154,
  kCtlPeerPort = 155,
  kCtlPeerOk = 156,
  kCtlPeerCancel = 157,
};

HWND OpenDialog(int number, const std::string& title, int w, int h, uint32_t extra) {
  HWND win = Win_OpenWindow(number, 0, 0, w, h, title, WinF_Caption | WinF_SystemMenu | WinF_CenterParent | extra,
                            GuiState.MainWindowHandle);
  // From here on new controls go into the dialog's list; when the window could not be made, the
  // current list stays as it was.
  if (win) Win_UseGadgetList(win);
  return win;
}


void CueAndFocus(HWND win, int control) {
  SetFocus(Win_Control(control));
  SendMessageW(win, WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
}

// The owner comes back before its dialog goes, so that it is the one made active.
void CloseDialog(int number) {
  Dlg_EnableMain();
  Win_CloseWindow(number);
  // Controls made later must not go into the list of a window that is gone.
  Win_UseGadgetList(GuiState.MainWindowHandle);
}

bool Clicked(const EventRec& ev, int control) {
  return ev.Kind == Ev_Gadget && ev.Control == control && ev.Type == EvT_LeftClick;
}

// Reads the digits up to the first other character: "12a3" gives 12, an empty field 0. The bound
// is tested after each digit, so even a very long number stops at kSpeedLimitMaxKb and cannot
// overflow.
int64_t FieldKb(int control) {
  const std::string text = Win_GetControlText(control);
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > kSpeedLimitMaxKb) return kSpeedLimitMaxKb;
  }
  return v;
}

}  // namespace

// --- label ----------------------------------------------------------------------------

int Window_OpenLabelChoice() {
  HWND win = OpenDialog(kWinLabel, kLabelTitle, 269, 101, WinF_Invisible | WinF_ToolWindow);
  // Left before the main window is disabled; otherwise a failed opening would leave the user with
  // no window to use.
  if (!win) return 0;
  Dlg_Make(150, L"Static", kLabelPrompt, SS_LEFT, 10, 10, 250, 16);
  // The height of a combo box takes in its dropped list, hence 200 for a one-line field.
  HWND combo = Dlg_Make(kCtlLabelCombo, L"ComboBox", "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 10, 30,
                    250, 200);
  Dlg_Make(kCtlLabelOk, L"Button", kLabelOk, WS_TABSTOP | BS_DEFPUSHBUTTON, 50, 65, 70, 24);
  Dlg_Make(kCtlLabelCancel, L"Button", kCancelButton, WS_TABSTOP | BS_PUSHBUTTON, 145, 65, 70, 24);
  std::list<std::string> labels;
  Controls_CollectTorrentLabels(labels);
  for (const std::string& l : labels)
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(plat::Wide(l).c_str()));
  // The targets have to be there first, since the text offered in the field is worked out from
  // them.
  OutGui_CollectSelectedHashesAndLabels(LabelTargets);
  Win_SetControlText(kCtlLabelCombo, LabelChoice_InitialText(LabelTargets));
  // Enter in the field reaches the dialog as its own key.
  if (HWND edit = ChildWindowFromPoint(combo, POINT{10, 10}); edit && edit != combo)
    Win_SubclassControl(edit, &Window_LabelComboWndProc);
  CueAndFocus(win, kCtlLabelCombo);
  ShowWindow(win, SW_SHOW);
  // The dialog is already visible when its owner is disabled, so there is a window of the program
  // that can be active.
  Dlg_DisableMain();
  SetActiveWindow(win);
  return 0;
}

LRESULT CALLBACK Window_LabelComboWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Win_SubclassControl's control carries the procedure it had before in its user data; the
  // messages not dealt with here go on to it.
  WNDPROC old = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // All three messages of the key are kept from the field, as a one-line edit beeps at the WM_CHAR
  // of Enter. They are posted to the dialog, where only WM_KEYDOWN counts, so one press sets the
  // label once.
  if ((msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_CHAR) && wp == VK_RETURN) {
    if (HWND win = Win_WindowHwnd(kWinLabel)) PostMessageW(win, msg, wp, lp);
    return 0;
  }
  return old ? CallWindowProcW(old, hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

int Window_OnLabelChoiceEvent(const EventRec& ev) {
  // Cancelling changes no label; LabelTargets may keep its entries, as the next opening collects
  // again.
  if (ev.Kind == Ev_CloseWindow || Clicked(ev, kCtlLabelCancel)) {
    CloseDialog(kWinLabel);
    return 0;
  }
  const bool enter = ev.Kind == Ev_Message && ev.Message == WM_KEYDOWN && ev.WParam == VK_RETURN;
  if (Clicked(ev, kCtlLabelOk) || enter) {
    // The text exactly as typed; an empty one removes the labels.
    OutGui_SetLabelForTorrents(LabelTargets, Win_GetControlText(kCtlLabelCombo));
    CloseDialog(kWinLabel);
  }
  return 0;
}

// --- speed limit ----------------------------------------------------------------------

int Window_OpenSpeedLimit(int64_t down_kb, int64_t up_kb, int mode) {
  // Another mode opens nothing and leaves the main window enabled.
  if (mode != kSpeedLimitAll && mode != kSpeedLimitSelected) return 0;
  HWND win = OpenDialog(kWinSpeedLimit, mode == kSpeedLimitAll ? kSpeedLimitAllTitle : kSpeedLimitOneTitle, 220, 150,
                        WinF_Invisible | WinF_ToolWindow);
  if (!win) return 0;
  Dlg_Make(kCtlLimitNote, L"Static", kSpeedLimitNote, SS_LEFT, 30, 4, 200, 32);
  // The mode stays with this label until the apply button is clicked, when
  // Window_OnSpeedLimitEvent reads it back.
  Win_SetControlData(kCtlLimitNote, mode);
  Dlg_Make(172, L"Static", kSpeedLimitDown, SS_LEFT, 10, 50, 120, 16);
  HWND down_spin = nullptr, up_spin = nullptr;
  // Five characters let up to 99999 be typed; FieldKb cuts what exceeds kSpeedLimitMaxKb.
  Dlg_MakeNumberField(kCtlLimitDown, 130, 46, 50, 20, 0, static_cast<int32_t>(kSpeedLimitMaxKb), 5, down_spin);
  Dlg_Make(176, L"Static", kSpeedUnit, SS_LEFT, 184, 50, 50, 16);
  Dlg_Make(173, L"Static", kSpeedLimitUp, SS_LEFT, 10, 80, 120, 16);
  Dlg_MakeNumberField(kCtlLimitUp, 130, 76, 50, 20, 0, static_cast<int32_t>(kSpeedLimitMaxKb), 5, up_spin);
  Dlg_Make(177, L"Static", kSpeedUnit, SS_LEFT, 184, 80, 50, 16);
  Dlg_Make(kCtlLimitApply, L"Button", kSpeedLimitApply, WS_TABSTOP | BS_PUSHBUTTON, 70, 116, 80, 24);
  // Bounded while still 64 bits wide. A bare cast would turn 4294967297 into 1; here it becomes
  // kSpeedLimitMaxKb, and -1 becomes 0.
  Dlg_SetNumber(kCtlLimitDown, down_spin, static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(down_kb, 0), kSpeedLimitMaxKb)));
  Dlg_SetNumber(kCtlLimitUp, up_spin, static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(up_kb, 0), kSpeedLimitMaxKb)));
  ShowWindow(win, SW_SHOW);
  Dlg_DisableMain();
  return 0;
}

int Window_OnSpeedLimitEvent(const EventRec& ev) {
  if (ev.Kind == Ev_CloseWindow) {
    CloseDialog(kWinSpeedLimit);
    return 0;
  }
  if (!Clicked(ev, kCtlLimitApply)) return 0;
  const int mode = static_cast<int>(Win_GetControlData(kCtlLimitNote));
  // Mode and fields are read while the controls exist, before CloseDialog takes them away. An
  // empty field counts as 0.
  SpeedLimit_Apply(mode, FieldKb(kCtlLimitDown), FieldKb(kCtlLimitUp), CommandState.SpeedLimitTargets);
  CloseDialog(kWinSpeedLimit);
  return 0;
}

// --- add peer ----------------------------------------------------------------------------

int Window_OpenAddPeer() {
  HWND win = OpenDialog(kWinAddPeer, kAddPeerTitle, 302, 89, 0);
  if (!win) return 0;
  Dlg_Make(-1, L"Static", "IP:", SS_RIGHT, 5, 20, 30, 15);
  Dlg_Make(kCtlPeerIp, WC_IPADDRESSW, "", WS_TABSTOP, 40, 15, 135, 20);
  Dlg_Make(-1, L"Static", "Порт:", SS_RIGHT, 185, 20, 55, 15);
  HWND port = Dlg_Make(kCtlPeerPort, L"Edit", "", WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL, 245, 15, 50, 20, WS_EX_CLIENTEDGE);
  // Five digits are enough for the highest port, 65535, though they admit larger numbers; the text
  // goes to AddPeer_Check as typed.
  if (port) SendMessageW(port, EM_LIMITTEXT, 5, 0);
  Dlg_Make(kCtlPeerOk, L"Button", "OK", WS_TABSTOP | BS_PUSHBUTTON, 75, 55, 70, 25);
  Dlg_Make(kCtlPeerCancel, L"Button", kCancelButton, WS_TABSTOP | BS_PUSHBUTTON, 170, 55, 70, 25);
  Dlg_DisableMain();
  CueAndFocus(win, kCtlPeerIp);
  return 0;
}

int Window_OnAddPeerEvent(const EventRec& ev) {
  if (ev.Kind == Ev_CloseWindow || Clicked(ev, kCtlPeerCancel)) {
    CloseDialog(kWinAddPeer);
    // The key names the torrent for this one opening, so it is dropped on cancel as well as after
    // OK.
    CommandState.AddPeerTorrentKey.clear();
    return 0;
  }
  if (!Clicked(ev, kCtlPeerOk)) return 0;
  // An address left empty arrives as 0, the same as 0.0.0.0.
  const int32_t ip = Dlg_Ip(kCtlPeerIp);
  uint16_t port = 0;
  const std::string problem = AddPeer_Check(ip, Win_GetControlText(kCtlPeerPort), port);
  // After the message both the dialog and the torrent key stay, so the entry can be corrected and
  // OK clicked again.
  if (!problem.empty()) {
    plat::Ui_MessageBox(kAddPeerTitle, problem, plat::MB_IconWarning);
    return 0;
  }
  // A busy list or a torrent gone meanwhile adds nothing; the dialog closes all the same.
  AddPeer_AddToTorrent(CommandState.AddPeerTorrentKey, ip, port);
  CloseDialog(kWinAddPeer);
  CommandState.AddPeerTorrentKey.clear();
  return 0;
}

}  // namespace vk
