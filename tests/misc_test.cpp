/*
 * Pins the exact results of the program's small helpers: the timed mutex, bit reversal and byte
 * swaps, rolling statistics, size, plural and date text, character classes and encodings. The
 * rolling functions keep no history of their own; the caller's list carries it from call to call,
 * so the order of the calls in a test is part of what it checks. Only the time stamp test touches
 * state of the whole program, the shared clock, and it puts the old value back. The lock tests use
 * real threads and sleeps, so their time bounds are lower limits only.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/misc.h"

namespace {
using namespace vk;

TEST(TimedLock, TriesHalfTheTimeoutPlusOne) {
  Mutex m;
  std::atomic<bool> held{false};
  std::thread holder([&] {
    m.lock();
    // Raised only once the mutex is taken, so the main thread's first try is sure to meet a held
    // lock.
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m.unlock();
  });
  while (!held) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Sync_TryLockMutexTimeout(m, 0), 0);  // one try and one 2 ms sleep
  EXPECT_EQ(Sync_TryLockMutexTimeout(m, 20), 0);  // 11 tries
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The 11 tries of the second call sleep 2 ms each, which makes 22 ms; the first call adds to
  // that.
  EXPECT_GE(ms, 22);
  // Long enough to outlast the holder.
  EXPECT_EQ(Sync_TryLockMutexTimeout(m, 2000), 1);
  // The successful try made this thread the owner, so it must unlock before the mutex is
  // destroyed.
  m.unlock();
  holder.join();
}

TEST(TimedLock, ReentrantOnTheHoldingThread) {
  Mutex m;
  ASSERT_EQ(Sync_TryLockMutexTimeout(m, 0), 1);
  ASSERT_EQ(Sync_TryLockMutexTimeout(m, 0), 1);
  m.unlock();
  bool other = true;
  // Probed from another thread, because a try by the owner would succeed and show nothing.
  std::thread([&] { other = m.try_lock(); }).join();
  EXPECT_FALSE(other);  // still held once
  m.unlock();
  std::thread([&] {
    other = m.try_lock();
    // Only the thread that took the mutex may release it, so the probe unlocks before it ends.
    if (other) m.unlock();
  }).join();
  EXPECT_TRUE(other);
}

TEST(Bits, ReverseAndSwap) {
  EXPECT_EQ(Bits_ReverseByte(0x01), 0x80);
  EXPECT_EQ(Bits_ReverseByte(0xF0), 0x0F);
  EXPECT_EQ(Bits_ReverseByte(0xA5), 0xA5);
  EXPECT_EQ(Bits_ReverseByte(0x06), 0x60);
  // The results are signed: 0xFF moves to the top byte and gives 0xFF000000, which reads as
  // -16777216.
  EXPECT_EQ(Bits_Swap32(0x000000FFu), -16777216);
  EXPECT_EQ(Bits_Swap32(0x12345678u), 0x78563412);
  EXPECT_EQ(Bits_Swap16(0x00FF), -256);
  EXPECT_EQ(static_cast<int32_t>(Bits_Swap16(0x00FF)), -256);  // sign-extended when widened
  EXPECT_EQ(Bits_Swap16(0x1234), 0x3412);
  EXPECT_EQ(Bits_Swap64(0x0102030405060708ull), 0x0807060504030201ll);
  EXPECT_LT(Bits_Swap64(0xFFull), 0);
}

TEST(RollingStats, WindowAndMean) {
  std::list<int32_t> s;
  EXPECT_EQ(Stat_RollingAvgLong(s, 7, 10), 7);
  s.clear();
  Stat_RollingAvgLong(s, 10, 10);
  Stat_RollingAvgLong(s, 20, 10);
  EXPECT_EQ(Stat_RollingAvgLong(s, 31, 10), 20);  // 61 / 3 truncated
  EXPECT_EQ(s.front(), 31);                        // newest first

  // A list longer than the window is cut to its newest elements first, and
  // the oldest of those is reused for the new sample.
  std::list<int32_t> longer;
  for (int i = 12; i >= 1; --i) longer.push_back(i);  // 12 newest ... 1 oldest
  auto* third_newest = &*std::next(longer.begin(), 9);  // value 3: becomes the oldest kept
  // The window of 10 drops 2 and 1, then 3 makes way for 100: the sum is 172 and the mean 17.
  EXPECT_EQ(Stat_RollingAvgLong(longer, 100, 10), (100 + 12 + 11 + 10 + 9 + 8 + 7 + 6 + 5 + 4) / 10);
  EXPECT_EQ(longer.size(), 10u);
  EXPECT_EQ(&longer.front(), third_newest);  // no allocation once full
  EXPECT_EQ(longer.back(), 4);

  // Means truncate towards zero.
  std::list<int32_t> neg;
  Stat_RollingAvgLong(neg, -1, 4);
  // -3 / 2 is -1.5, which gives -1; rounding down would give -2.
  EXPECT_EQ(Stat_RollingAvgLong(neg, -2, 4), -1);
}

TEST(RollingStats, AverageDoesNotWrapAtHighSpeeds) {
  // 20 samples of 400 MB/s: a 32-bit sum would wrap.
  std::list<int32_t> s;
  int32_t avg = 0;
  // The sum reaches 8,000,000,000, far past the 2,147,483,647 an int32_t can hold.
  for (int i = 0; i < 20; ++i) avg = Stat_RollingAvgLong(s, 400'000'000, 20);
  EXPECT_EQ(avg, 400'000'000);
  std::list<uint16_t> w;
  uint16_t wavg = 0;
  for (int i = 0; i < 180; ++i) wavg = Stat_RollingAvgWord(w, 65535, 180);
  EXPECT_EQ(wavg, 65535);
}

TEST(RollingStats, MaxNeverBelowZero) {
  std::list<int32_t> s;
  Stat_RollingMaxLong(s, -5, 4);
  // Both samples are negative, yet the result stops at 0.
  EXPECT_EQ(Stat_RollingMaxLong(s, -1, 4), 0);
  EXPECT_EQ(Stat_RollingMaxLong(s, 9, 4), 9);
  Stat_RollingMaxLong(s, 1, 4);
  Stat_RollingMaxLong(s, 1, 4);
  Stat_RollingMaxLong(s, 1, 4);
  EXPECT_EQ(Stat_RollingMaxLong(s, 2, 4), 2);  // the 9 has left the window
}

TEST(FormatSize, Table) {
  struct Case { int64_t bytes; int dec; const char* text; };
  // The unit changes at 1000, not 1024: 1000 bytes is already 0.98 КБ. 1023999 bytes round to 1000
  // КБ at two decimals without moving on. From 1000 ТБ upwards there is no larger unit and the
  // text is empty; a negative size gives the infinity sign.
  const Case cases[] = {
      {-1, 2, "∞"},
      {0, 2, "0 Б"},
      {999, 2, "999 Б"},
      {999, 3, "999 Б"},
      {1000, 2, "0.98 КБ"},
      {1536, 2, "1.5 КБ"},
      {2048, 2, "2 КБ"},
      {1048575, 2, "1 МБ"},
      {1500, 0, "1 КБ"},
      {1023, 0, "1 КБ"},
      {1023999, 2, "1000 КБ"},
      {10240, 0, "10 КБ"},
      {1024000, 0, "1 МБ"},  // 1000 КБ in whole units moves to the next step
      {1536, 6, "1.5 КБ"},  // only the low two bits count: 6 -> 2
      {5LL * 1024 * 1024 * 1024, 2, "5 ГБ"},
      {3LL * 1024 * 1024 * 1024 * 1024 / 2, 1, "1.5 ТБ"},
      {1000LL * 1024 * 1024 * 1024 * 1024, 2, ""},
      {INT64_MAX, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Format_Size(c.bytes, c.dec), c.text);
  }
}

// Zeros go only after a decimal point, so "100" keeps its own while "100.0" loses the point too.
TEST(FormatTrimZeros, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.50", "1.5"}, {"2.00", "2"}, {"100.0", "100"}, {"1.05", "1.05"},
      {"10", "10"},    {"0.0", "0"},  {".", ""},         {"100", "100"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Format_TrimZeros(in), out) << in;
}

TEST(PluralRu, Table) {
  const std::string one = "файл", few = "файла", many = "файлов";
  // The last digit chooses the form, except that endings 11 to 14 take the third: 21 is like 1,
  // but 111 is not.
  const std::pair<int64_t, const std::string*> cases[] = {
      {1, &one},   {21, &one},   {101, &one},  {2, &few},    {3, &few},     {4, &few},    {22, &few},
      {104, &few}, {0, &many},   {5, &many},   {11, &many},  {12, &many},   {13, &many},  {14, &many},
      {19, &many}, {111, &many}, {1000, &many}, {112, &many}, {1001, &one},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(Format_ChoosePluralRu(n, one, few, many), *want) << n;
}

TEST(CharClasses, Table) {
  // Empty text passes both checks, so a caller that needs at least one digit must test for that
  // itself.
  EXPECT_EQ(Str_IsDigits(""), 1);
  EXPECT_EQ(Str_IsDigits("0123456789"), 1);
  EXPECT_EQ(Str_IsDigits("12a"), 0);
  EXPECT_EQ(Str_IsDigits("-1"), 0);
  EXPECT_EQ(Str_IsDigits("1 "), 0);
  EXPECT_EQ(Str_IsHexDigits(""), 1);
  EXPECT_EQ(Str_IsHexDigits("1aF"), 1);
  EXPECT_EQ(Str_IsHexDigits("0x1"), 0);
  EXPECT_EQ(Str_IsHexDigits("g"), 0);
  EXPECT_EQ(Str_IsHexDigits("1.0"), 0);
}

TEST(LogTimeStamp, UsesTheSharedClock) {
  // 5 March 2024, 09:07:03 as local seconds since 1970.
  const int32_t clock = 1709629623;
  EXPECT_EQ(Log_FormatTimeStamp(clock), " [05/03/2024  09:07:03] —  ");
  int32_t old = SharedClock.exchange(clock);
  EXPECT_EQ(Log_FormatTimeStamp(), " [05/03/2024  09:07:03] —  ");
  // Restored so that later tests in the same process don't see the fixed time.
  SharedClock = old;
  EXPECT_EQ(Log_FormatTimeStamp(0), " [01/01/1970  00:00:00] —  ");
  // The last second of a leap day; minutes are written %ii because %mm is the month.
  EXPECT_EQ(Date_Format("%dd.%mm.%yyyy  %hh:%ii", 951782400 + 86399), "29.02.2000  23:59");
}

TEST(Text, Utf16AndCase) {
  EXPECT_EQ(Text_Utf16LeToUtf8(std::string("\x1f\x04\x40\x04", 4)), "Пр");
  EXPECT_EQ(Text_Utf8ToUtf16Le("Пр"), std::string("\x1f\x04\x40\x04", 4));
  // The emoji lies outside the 16-bit range and needs a surrogate pair, which must survive both
  // ways.
  EXPECT_EQ(Text_Utf16ToUtf8(Text_Utf8ToUtf16("a😀б")), "a😀б");
  EXPECT_EQ(Text_CharCount("Привет!"), 7u);
  EXPECT_EQ(Text_Lower("Piece LENGTH Ёж ПРИВЕТ"), "piece length ёж привет");
  // The length is given because a plain literal would already end at the zero byte.
  EXPECT_EQ(Text_CutAtZero(std::string("ab\0cd", 5)), "ab");
}

}  // namespace
