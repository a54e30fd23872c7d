/*
 * Opens three small information windows (about, version history, donation) and handles their
 * events. Each open function creates its window hidden, fills it with numbered controls and shows
 * it last; the matching event function recognises those controls by the same numbers, so the two
 * have to be changed together. Only the donation window keeps state between calls, a font and a
 * bitmap that are created on opening and deleted on closing.
 */
#include "gui/About.h"

#include <shellapi.h>

#include "core/Constant.h"
#include "gui/model/WindowTables.h"
#include "gui/Window.h"
#include "platform/msgbox.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

// The window starts invisible so that the user does not see it being filled.
constexpr uint32_t kInfoWindowFlags = WinF_Invisible | WinF_Caption | WinF_SystemMenu | WinF_CenterParent;

HFONT gDonationFont = nullptr;     // font 4, while window 9 is open
HBITMAP gSeparatorImage = nullptr;  // image 43, while window 9 is open

HWND OpenInfoWindow(int number, const std::string& title, int w, int h) {
  HWND owner = GuiState.MainWindowHandle;
  HWND win = Win_OpenWindow(number, 0, 0, w, h, title, kInfoWindowFlags, owner);
  // Makes the new window the target of the controls created next. On failure the target is not
  // switched, so callers can return at once with nothing to restore.
  if (win) Win_UseGadgetList(win);
  return win;
}

// Has to be the last step of each open function: it hands the control target back to the main
// window, and controls created after it would no longer go to this one.
void ShowFilled(HWND win) {
  Win_UseGadgetList(GuiState.MainWindowHandle);
  ShowWindow(win, SW_SHOW);
}

HWND Text(int number, const std::string& text, int x, int y, int w, int h, DWORD extra = 0) {
  return Win_CreateControl(number, L"Static", text, WS_VISIBLE | SS_LEFT | extra, x, y, w, h);
}

HWND Button(int number, const std::string& text, int x, int y, int w, int h) {
  return Win_CreateControl(number, L"Button", text, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, x, y, w, h);
}

// The window number is not looked at, so a handler must be given only the events of its own
// window; any close event counts as a match.
bool Closes(const EventRec& ev, int button) {
  return ev.Kind == Ev_CloseWindow || (ev.Kind == Ev_Gadget && ev.Control == button && ev.Type == EvT_LeftClick);
}

}  // namespace

int Window_OpenAbout() {
  HWND win = OpenInfoWindow(kWinAbout, About_Title(), 300, 170);
  if (!win) return 0;
  Text(89, kAboutText, 30, 10, 250, 48);
  Text(90, About_DeveloperText(), 30, 70, 250, 16);
  Text(91, kAboutEmailLabel, 30, 90, 48, 16);
  Win_CreateHyperLink(92, 102, 90, 104, 16, kContactEmail, kAboutLinkColor, kAboutLinkHoverColor, true);
  Button(93, kCloseButton, 118, 130, 70, 24);
  ShowFilled(win);
  return 0;
}

int Window_OpenVersionHistory() {
  HWND win = OpenInfoWindow(kWinVersionHistory, kVersionHistoryTitle, 440, 300);
  if (!win) return 0;
  Win_CreateControl(94, L"Edit", VersionHistory_Text(),
                    WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 4, 4, 432, 258,
                    WS_EX_CLIENTEDGE);
  Button(95, kCloseButton, 170, 270, 100, 24);
  ShowFilled(win);
  return 0;
}

int Window_OpenDonation() {
  HWND win = OpenInfoWindow(kWinDonation, kDonationTitle, 400, 300);
  if (!win) return 0;
  // The picture is optional: without the bitmap the window opens with the rest of its controls.
  if (HBITMAP picture = Gui_PackBitmap(kDonationImage)) {
    Win_CreateImage(158, 250, 134, 128, 128, picture);
    Win_SetControlToolTip(158, kDonationImageTip);
  }
  Win_CreateControl(-1, L"Static", "", WS_VISIBLE | SS_ETCHEDFRAME, 10, 10, 380, 124);
  Text(159, Donation_Text(), 16, 16, 370, 116);
  // The font is kept in a global because WM_SETFONT passes only the handle; the control goes on
  // using it and does not delete it.
  if (!gDonationFont) {
    HDC dc = GetDC(nullptr);
    // Turns 10 points into pixels at the screen's resolution: 96 dpi gives 13. The minus sign asks
    // for character height and not cell height.
    int height = -MulDiv(10, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(nullptr, dc);
    gDonationFont = CreateFontW(height, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
  }
  HWND system = Text(160, Donation_SystemText(), 10, 144, 180, 20);
  if (gDonationFont) SendMessageW(system, WM_SETFONT, reinterpret_cast<WPARAM>(gDonationFont), TRUE);
  // Four rows 20 pixels apart, at y 164, 184, 204 and 224. Links take the numbers 161 to 164 and
  // currency labels 165 to 168, so a fifth row would run into image 169 and leave the range tested
  // in the event function.
  for (int i = 0; i < 4; ++i) {
    int y = 164 + 20 * i;
    Win_CreateHyperLink(161 + i, 10, y, 88, 16, kAccountNumbers[static_cast<size_t>(i)], kDonationLinkColor,
                        kDonationLinkHoverColor, false);
    Win_SetControlToolTip(161 + i, kDonationLinkTip);
    Text(165 + i, kDonationCurrencies[static_cast<size_t>(i)], 100, y, 130, 16);
  }
  // An image still held from an earlier opening is used again, so the handle is not overwritten
  // and lost.
  if (!gSeparatorImage) gSeparatorImage = Gui_CreateSeparatorImage(400);
  Win_CreateImage(169, 0, 258, 400, 2, gSeparatorImage);
  Button(170, kCloseButton, 158, 268, 80, 24);
  ShowFilled(win);
  return 0;
}

int Window_OnAboutEvent(const EventRec& ev) {
  if (Closes(ev, 93)) {
    Win_CloseWindow(kWinAbout);
  } else if (ev.Kind == Ev_Gadget && ev.Control == 92 && ev.Type == EvT_LeftClick) {
    // The mailto: prefix makes the shell start the mail program registered for it instead of
    // looking for a file of that name.
    std::wstring url = plat::Wide(std::string("mailto:") + kContactEmail);
    ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
  return 0;
}

int Window_OnVersionHistoryEvent(const EventRec& ev) {
  if (Closes(ev, 95)) Win_CloseWindow(kWinVersionHistory);
  return 0;
}

int Window_OnDonationEvent(const EventRec& ev) {
  if (Closes(ev, 170)) {
    // The window is closed before its font and image are deleted, so that its controls are not
    // left drawing with dead handles. Clearing the globals makes the next opening create them
    // again.
    Win_CloseWindow(kWinDonation);
    if (gSeparatorImage) DeleteObject(gSeparatorImage);
    if (gDonationFont) DeleteObject(gDonationFont);
    gSeparatorImage = nullptr;
    gDonationFont = nullptr;
  } else if (ev.Kind == Ev_Gadget && ev.Type == EvT_LeftClick && ev.Control >= 161 && ev.Control <= 164) {
    // The copied text is read from the clicked link itself, so one branch serves all four rows
    // without a lookup by index.
    Win_SetClipboardText(Win_GetControlText(ev.Control));
    plat::Ui_MessageBox(kDonationTitle, kDonationCopied, plat::MB_IconInfo);
  }
  return 0;
}

}  // namespace vk
