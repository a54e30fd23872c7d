/*
 * Shows a message box through the installed hook, or through the system box when none is set.
 */
#include "platform/msgbox.h"

#include <mutex>

namespace plat {

int Ui_SystemMessageBox(const std::string& title, const std::string& text, unsigned flags);

namespace {
std::mutex g_hook_mutex;
MessageBoxHook g_hook;
}  // namespace

int Ui_MessageBox(const std::string& title, const std::string& text, unsigned flags) {
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    // The hook runs from this copy with the mutex released, so it may itself show a box or replace
    // the hook.
    hook = g_hook;
  }
  if (hook) return hook(title, text, flags);
  return Ui_SystemMessageBox(title, text, flags);
}

MessageBoxHook Ui_SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  MessageBoxHook old = std::move(g_hook);
  g_hook = std::move(hook);
  return old;
}

}  // namespace plat
