// Shared helpers: timed lock, byte and bit order, rolling statistics, size
// and plural texts, character classes, log time stamps, UTF-8 text helpers.
#pragma once
#include <atomic>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

namespace vk {

// Mutexes are re-entrant everywhere in the program.
using Mutex = std::recursive_mutex;

// The shared clock: local time in whole seconds (see platform/time.h),
// advanced only by the GUI service thread.
extern std::atomic<int32_t> SharedClock;

uint8_t Sync_TryLockMutexTimeout(Mutex& m, uint16_t timeout_ms);

uint8_t Bits_ReverseByte(uint8_t b);
int32_t Bits_Swap32(uint32_t v);
int64_t Bits_Swap64(uint64_t v);
int16_t Bits_Swap16(uint16_t v);

// Sample lists are newest first; the caller owns them and always passes the
// same window with the same list.
int32_t Stat_RollingAvgLong(std::list<int32_t>& samples, int32_t sample, int32_t window);
uint16_t Stat_RollingAvgWord(std::list<uint16_t>& samples, uint16_t sample, int32_t window);
int32_t Stat_RollingMaxLong(std::list<int32_t>& samples, int32_t sample, int32_t window);

// The value, held to the range of a signed 32-bit number.
inline int32_t ClampToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

std::string Format_Size(int64_t bytes, int decimals);
std::string Format_TrimZeros(const std::string& number);
const std::string& Format_ChoosePluralRu(int64_t count, const std::string& one, const std::string& few,
                                         const std::string& many);

uint8_t Str_IsDigits(std::string_view s);
uint8_t Str_IsHexDigits(std::string_view s);

// " [dd/mm/yyyy  hh:ii:ss] —  " of a clock value; the no-argument form uses SharedClock.
std::string Log_FormatTimeStamp(int32_t clock);
std::string Log_FormatTimeStamp();
// Date text with the %dd %mm %yyyy %hh %ii %ss tokens of a clock value.
std::string Date_Format(const std::string& pattern, int64_t clock);
// The folder of a "\"-separated path with its trailing "\"; "" when there is none.
std::string Path_FolderPart(const std::string& path);

// --- UTF-8 text ---------------------------------------------------------
// Text inside the program is UTF-8 std::string; UTF-16 appears only at
// Win32 calls and in UTF-16 file fields.
std::string Text_Utf16LeToUtf8(std::string_view bytes);   // raw little-endian bytes
std::string Text_Utf8ToUtf16Le(std::string_view utf8);    // raw little-endian bytes
std::u16string Text_Utf8ToUtf16(std::string_view utf8);
std::string Text_Utf16ToUtf8(std::u16string_view utf16);
// Length in characters (code points) of a UTF-8 text.
size_t Text_CharCount(std::string_view utf8);
// Lower case for ASCII letters and Cyrillic А-Я, Ё.
std::string Text_Lower(std::string_view utf8);
// Cut at the first zero character.
std::string Text_CutAtZero(std::string s);

}  // namespace vk
