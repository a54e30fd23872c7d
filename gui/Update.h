// The update check's fetch over WinINet; the check itself is
// gui/model/UpdateCheck.h.
#pragma once
#include <cstdint>
#include <string>

namespace vk {

// One synchronous GET of the URL, user agent "Vorlik/1.4.4", the system's
// proxy settings, no cache write and no user interface; one read of at most
// max bytes into body. The count read (0 for an empty reply), -1 when the
// connection, the request or the read failed.
int64_t Http_GetToBuffer(const std::string& url, std::string& body, int max);

// Points UpdateEnv at the fetch above and the browser.
void Gui_WireUpdateCheck();

}  // namespace vk
