/*
 * Fetches a version text over HTTP, reduces its first line to one number and reports the result in
 * a message box. Update_Check drives it: the host is copied from the settings, Update_Url builds
 * the address, and Update_Decide sorts the reply into an outcome. A missing host, a missing
 * callback and a bad reply all end as Failed.
 */
#include "gui/model/UpdateCheck.h"

#include <limits>
#include <mutex>

#include "core/Constant.h"
#include "core/Settings.h"
#include "platform/msgbox.h"
#include "platform/text.h"

namespace vk {

UpdateEnvRec UpdateEnv;

std::string Update_NewVersionQuestion(const std::string& version_line) {
  return "Доступна новая версия программы - Vorlik " + version_line + "\nПерейти на сайт для ее загрузки?";
}

std::string Update_Url(const std::string& host) { return host.empty() ? "" : "http://" + host + kUpdatePath; }

int64_t Update_VersionNumber(std::string_view line) {
  std::string digits;
  for (char c : line)
    if (c != '.') digits += c;
  size_t i = 0;
  while (i < digits.size() && (digits[i] == ' ' || digits[i] == '\t')) ++i;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    const int d = digits[i] - '0';
    // The bound is tested before multiplying, so v * 10 + d cannot overflow; once at the maximum,
    // v stays there.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return negative ? -v : v;
}

UpdateOutcome Update_Decide(std::string_view reply, int64_t count, std::string& version_line) {
  version_line.clear();
  if (count <= 0) return UpdateOutcome::Failed;
  std::string text = plat::Text_AnsiToUtf8(reply.substr(0, static_cast<size_t>(count)));
  if (text.empty()) return UpdateOutcome::Failed;
  for (char& c : text)
    if (c == '\r') c = '\n';
  // CR LF line ends become one line feed.
  std::string lf;
  // "1\r\n2" has become "1\n\n2" by now and leaves here as "1\n2". A lone CR also ends a line.
  for (size_t i = 0; i < text.size(); ++i) {
    lf += text[i];
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  version_line = lf.substr(0, lf.find('\n'));
  if (version_line.empty()) return UpdateOutcome::Failed;
  const int64_t number = Update_VersionNumber(version_line);
  // A first line without leading digits, such as an HTML page, reads as 0 and counts as a failure.
  if (number <= 0) return UpdateOutcome::Failed;
  return number > kVersionCompact ? UpdateOutcome::Newer : UpdateOutcome::Current;
}

int Update_Check(uint8_t silent) {
  std::string host;
  {
    // Held just for the copy, so neither the request nor a message box keeps the settings locked.
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    host = Settings.UpdateHost;
  }
  const std::string url = Update_Url(host);
  std::string body;
  const int64_t got = !url.empty() && UpdateEnv.HttpGet ? UpdateEnv.HttpGet(url, body, kUpdateBufferSize) : -1;
  std::string line;
  switch (Update_Decide(body, got, line)) {
    case UpdateOutcome::Newer:
      // Asked in the silent mode too.
      if (plat::Ui_MessageBox(kUpdateTitle, Update_NewVersionQuestion(line), plat::MB_YesNo | plat::MB_IconQuestion) ==
              plat::MBR_Yes &&
          UpdateEnv.OpenSite)
        UpdateEnv.OpenSite();
      break;
    case UpdateOutcome::Current:
      if (silent != 1) plat::Ui_MessageBox(kUpdateTitle, kMsgUpdateCurrent, plat::MB_IconInfo);
      break;
    case UpdateOutcome::Failed: plat::Ui_MessageBox(kUpdateTitle, kMsgUpdateFailed, plat::MB_IconError); break;
  }
  return 0;
}

}  // namespace vk
