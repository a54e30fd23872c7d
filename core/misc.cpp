/*
 * Small helpers without a common flow: a lock attempt with a time limit, byte and bit reversal,
 * rolling statistics, and number, size and date texts. The three statistics share one routine that
 * updates the caller's sample list before the average or maximum is taken over it. Date texts pass
 * through a calendar split first, and the log stamps are a fixed pattern on top of that. The only
 * state kept here is the shared clock; everything else works on its arguments.
 */
#include "core/misc.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/time.h"

namespace vk {

std::atomic<int32_t> SharedClock{0};

uint8_t Sync_TryLockMutexTimeout(Mutex& m, uint16_t timeout_ms) {
  // The number of tries stands in for a clock: 800 ms gives 401 tries with 2 ms between them, and
  // 0 still gives one. Sleeps may overrun, so the limit is approximate. After a result of 1 the
  // caller has to unlock.
  unsigned tries = timeout_ms / 2u + 1u;
  for (unsigned i = 0; i < tries; ++i) {
    if (m.try_lock()) return 1;
    plat::Time_SleepMs(2);
  }
  return 0;
}

uint8_t Bits_ReverseByte(uint8_t b) {
  uint8_t r = 0;
  // Bit k moves to bit 7 - k, so 0x06 (bits 1 and 2) becomes 0x60 (bits 6 and 5).
  for (int k = 0; k < 8; ++k)
    if (b & (1u << k)) r |= static_cast<uint8_t>(1u << (7 - k));
  return r;
}

int32_t Bits_Swap32(uint32_t v) {
  return static_cast<int32_t>((v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24));
}

int64_t Bits_Swap64(uint64_t v) {
  uint64_t r = 0;
  // The lowest byte is taken first and pushed upwards by the later ones, so it ends up highest.
  for (int k = 0; k < 8; ++k) r = (r << 8) | ((v >> (8 * k)) & 0xFF);
  return static_cast<int64_t>(r);
}

int16_t Bits_Swap16(uint16_t v) { return static_cast<int16_t>(static_cast<uint16_t>((v >> 8) | (v << 8))); }

namespace {
// Window handling shared by the three statistics: cut to the window, then
// put the sample in front, reusing the oldest element once the window is full.
template <typename T>
void RollSample(std::list<T>& samples, T sample, int32_t window) {
  // A window below 1 counts as 1, so the list holds at least the new sample afterwards and the
  // averages never divide by zero.
  size_t w = window < 1 ? 1 : static_cast<size_t>(window);
  while (samples.size() > w) samples.pop_back();
  if (samples.size() < w) {
    samples.push_front(sample);
  } else {
    // Moving the last node to the front needs no allocation. With window 3, [5, 4, 3] and sample 9
    // become [9, 5, 4].
    samples.splice(samples.begin(), samples, std::prev(samples.end()));
    samples.front() = sample;
  }
}
}  // namespace

int32_t Stat_RollingAvgLong(std::list<int32_t>& samples, int32_t sample, int32_t window) {
  RollSample(samples, sample, window);
  // 64-bit sum: a 32-bit one wraps at realistic speeds.
  int64_t sum = 0;
  for (int32_t v : samples) sum += v;
  // The size is cast to signed because dividing by an unsigned size would turn a negative sum into
  // a huge positive one.
  return static_cast<int32_t>(sum / static_cast<int64_t>(samples.size()));
}

uint16_t Stat_RollingAvgWord(std::list<uint16_t>& samples, uint16_t sample, int32_t window) {
  RollSample(samples, sample, window);
  uint64_t sum = 0;
  for (uint16_t v : samples) sum += v;
  return static_cast<uint16_t>(sum / samples.size());
}

int32_t Stat_RollingMaxLong(std::list<int32_t>& samples, int32_t sample, int32_t window) {
  RollSample(samples, sample, window);
  // The maximum starts at 0, so a list of only negative samples yields 0.
  int32_t best = 0;
  for (int32_t v : samples)
    if (v > best) best = v;
  return best;
}

std::string Format_TrimZeros(const std::string& number) {
  // Without a point the zeros are significant: "100" stays as it is, while "1.500" becomes "1.5"
  // and "2.00" becomes "2".
  if (number.find('.') == std::string::npos) return number;
  std::string s = number;
  while (!s.empty()) {
    char c = s.back();
    if (c == '0') {
      s.pop_back();
    } else if (c == '.') {
      s.pop_back();
      break;
    } else {
      break;
    }
  }
  return s;
}

std::string Format_Size(int64_t bytes, int decimals) {
  static const char* const kUnits[] = {" КБ", " МБ", " ГБ", " ТБ"};
  // Keeps decimals within 0 to 3 by its low two bits, so 4 acts as 0.
  decimals &= 3;
  if (bytes < 0) return "∞";
  if (bytes < 1000) return std::to_string(bytes) + " Б";
  int64_t value = bytes;
  for (int step = 0; step < 4; ++step) {
    int64_t q = value / 1024;
    // The unit changes at 1000 and not at 1024, which keeps the whole part to three digits before
    // rounding. 1536000 bytes are 1500 КБ, so the loop goes on with 1500 and gives 1.46 МБ at two
    // decimals. From 1000 ТБ on no unit fits and the text is empty.
    if (q < 1000) {
      float f = static_cast<float>(value) / 1024.0f;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(f));
      std::string text = buf;
      // Zeros are stripped only after a decimal point; with no decimals "10" would turn into "1".
      // The separator left at the end is removed by the next check, whatever character the locale
      // uses.
      if (decimals > 0) {
        while (!text.empty() && text.back() == '0') text.pop_back();
      }
      if (!text.empty() && (text.back() < '0' || text.back() > '9')) text.pop_back();
      return text + kUnits[step];
    }
    value = q;
  }
  return std::string();
}

const std::string& Format_ChoosePluralRu(int64_t count, const std::string& one, const std::string& few,
                                         const std::string& many) {
  // The teens are tested before the last digit: 12 takes many although it ends in 2, while 21
  // takes one and 23 few. The result refers to one of the arguments, so it must not outlive them.
  int64_t r = count % 100;
  if (r >= 11 && r <= 19) return many;
  int64_t d = count % 10;
  if (d == 1) return one;
  if (d >= 2 && d <= 4) return few;
  return many;
}

// An empty text passes, here and in the hex test, so callers that need at least one digit must
// check the length themselves.
uint8_t Str_IsDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  return 1;
}

uint8_t Str_IsHexDigits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return 0;
  return 1;
}

namespace {
struct ClockParts {
  int year, month, day, hour, minute, second;
};
ClockParts SplitClock(int64_t clock) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t days = clock >= 0 ? clock / 86400 : (clock - 86399) / 86400;
  // The day count is rounded down, so the seconds stay within 0 to 86399 before 1970 too: clock -1
  // gives day -1 and second 86399.
  int64_t secs = clock - days * 86400;
  // Days are recounted from 1 March of year 0, in eras of 400 years or 146097 days. Years starting
  // in March put the leap day last, so month lengths follow one formula. Clock 0 gives era 4, year
  // 1969, day of year 306 and month index 10, which is January; the year is then raised to 1970.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return ClockParts{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(secs / 3600),
                    static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}
}  // namespace

std::string Date_Format(const std::string& pattern, int64_t clock) {
  ClockParts c = SplitClock(clock);
  auto two = [](int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return std::string(b);
  };
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    // Near the end of the pattern compare sees a shorter piece and simply fails to match. Unknown
    // text, a lone % included, is copied byte by byte, which leaves UTF-8 intact.
    if (pattern.compare(i, 5, "%yyyy") == 0) {
      char b[16];
      std::snprintf(b, sizeof b, "%04d", c.year);
      out += b;
      i += 5;
    } else if (pattern.compare(i, 3, "%dd") == 0) {
      out += two(c.day), i += 3;
    } else if (pattern.compare(i, 3, "%mm") == 0) {
      out += two(c.month), i += 3;
    } else if (pattern.compare(i, 3, "%hh") == 0) {
      out += two(c.hour), i += 3;
    } else if (pattern.compare(i, 3, "%ii") == 0) {
      out += two(c.minute), i += 3;
    } else if (pattern.compare(i, 3, "%ss") == 0) {
      out += two(c.second), i += 3;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::string Log_FormatTimeStamp(int32_t clock) { return Date_Format(" [%dd/%mm/%yyyy  %hh:%ii:%ss] —  ", clock); }

// Relaxed order is enough, because only the clock value itself is read and no other data depends
// on it.
std::string Log_FormatTimeStamp() { return Log_FormatTimeStamp(SharedClock.load(std::memory_order_relaxed)); }

std::string Path_FolderPart(const std::string& path) {
  const size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace vk
