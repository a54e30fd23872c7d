// The update check: the version text fetched from the update host, read
// as one number and compared with the program's 1440; the message boxes of
// the interactive (menu) and the silent (start-up) check.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vk {

inline constexpr const char* kUpdateTitle = "Vorlik 1.4.4 x64 проверка обновления";
inline constexpr const char* kUpdatePath = "/updinfo/CurrentVersion_Win_x86.txt";
inline constexpr const char* kMsgUpdateCurrent = "Вы используете текущую версию программы.";
inline constexpr const char* kMsgUpdateFailed = "Не удалось получить информацию об текущей версии";
inline constexpr int kUpdateBufferSize = 65536;
std::string Update_NewVersionQuestion(const std::string& version_line);

struct UpdateEnvRec {
  // One GET of the URL into body, at most max bytes: the count, or -1 when
  // the connection, the request or the read failed. Empty: -1.
  std::function<int64_t(const std::string& url, std::string& body, int max)> HttpGet;
  // Opens the program's web site. Empty: nothing.
  std::function<void()> OpenSite;
};
extern UpdateEnvRec UpdateEnv;

// "http://" + host + kUpdatePath; "" for an empty host (the check is off).
std::string Update_Url(const std::string& host);
// The digits of the line with its dots dropped as one number: blanks and
// tabs first, a sign, then the digits; a run too long for 64 bits
// saturates instead of wrapping.
int64_t Update_VersionNumber(std::string_view line);

enum class UpdateOutcome : uint8_t { Failed, Newer, Current };
// The reply's bytes (ANSI code page) to the outcome; version_line gets the
// first line as received.
UpdateOutcome Update_Decide(std::string_view reply, int64_t count, std::string& version_line);

// The whole check with its boxes; silent 1 keeps "current version" quiet.
// Returns 0.
int Update_Check(uint8_t silent);

}  // namespace vk
