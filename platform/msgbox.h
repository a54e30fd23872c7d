// Message boxes. Tests install a hook that records them instead.
#pragma once
#include <functional>
#include <string>

namespace plat {

enum MsgBoxFlags : unsigned {
  MB_Ok = 0x0,
  MB_YesNo = 0x4,
  MB_IconError = 0x10,
  MB_IconQuestion = 0x20,
  MB_IconWarning = 0x30,
  MB_IconInfo = 0x40,
};
enum MsgBoxResult : int { MBR_Ok = 1, MBR_Yes = 6, MBR_No = 7 };

using MessageBoxHook = std::function<int(const std::string& title, const std::string& text, unsigned flags)>;

int Ui_MessageBox(const std::string& title, const std::string& text, unsigned flags);
// Replaces the system box (tests); an empty hook restores it. Returns the old one.
MessageBoxHook Ui_SetMessageBoxHook(MessageBoxHook hook);

}  // namespace plat
