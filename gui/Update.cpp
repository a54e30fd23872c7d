/*
 * Fetches a URL into a string through blocking WinINet calls, and hooks that fetch, the browser
 * opener and the check itself into the tables the rest of the program calls through.
 */
#include "gui/Update.h"

#include <windows.h>
#include <wininet.h>

#include "core/Constant.h"
#include "core/Core.h"
#include "gui/Commands.h"
#include "gui/model/Search.h"
#include "gui/model/UpdateCheck.h"
#include "platform/win32/wide.h"

namespace vk {

int64_t Http_GetToBuffer(const std::string& url, std::string& body, int max) {
  body.clear();
  if (max <= 0) return -1;
  HINTERNET net = InternetOpenW(plat::Wide(kUpdateUserAgent).c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!net) return -1;
  HINTERNET file = InternetOpenUrlW(net, plat::Wide(url).c_str(), nullptr, 0,
                                    INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI, 0);
  if (!file) {
    InternetCloseHandle(net);
    return -1;
  }
  // The string is sized to max first so that the read can write straight into it; the resize after
  // the read cuts it to the bytes delivered, so 300 bytes under a max of 4096 leave a body of 300.
  body.assign(static_cast<size_t>(max), '\0');
  DWORD got = 0;
  // One read only: the reply counts as far as it delivers.
  const bool ok = InternetReadFile(file, body.data(), static_cast<DWORD>(max), &got) != FALSE;
  body.resize(ok ? got : 0);
  InternetCloseHandle(file);
  InternetCloseHandle(net);
  return ok ? static_cast<int64_t>(got) : -1;
}

void Gui_WireUpdateCheck() {
  UpdateEnv.HttpGet = Http_GetToBuffer;
  UpdateEnv.OpenSite = [] { Gui_ShellOpen(Search_ProgramSiteUrl()); };
  CoreHooks.Update_Check = [](uint8_t silent) { Update_Check(silent); };
}

}  // namespace vk
