/*
 * Shows a system message box without an owner window and asks for the foreground.
 */
#include "platform/msgbox.h"

#include "platform/win32/wide.h"

namespace plat {

int Ui_SystemMessageBox(const std::string& title, const std::string& text, unsigned flags) {
  return MessageBoxW(nullptr, Wide(text).c_str(), Wide(title).c_str(), flags | MB_SETFOREGROUND);
}

}  // namespace plat
