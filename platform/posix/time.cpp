/*
 * Answers clock questions from the C library's local time, with tm_gmtoff as the zone offset, and
 * from the standard steady clock.
 */
#include "platform/time.h"

#include <ctime>
#include <chrono>
#include <thread>

namespace plat {

int32_t Time_LocalNow() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  // At UTC+3 the offset adds 10800 seconds to the UTC count.
  return static_cast<int32_t>(t + lt.tm_gmtoff);
}

void Time_ZoneInfo(int32_t& bias_minutes, bool& daylight) {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  daylight = lt.tm_isdst > 0;
  // The standard bias: the current offset less the daylight hour.
  long offset = lt.tm_gmtoff - (daylight ? 3600 : 0);
  // tm_gmtoff is positive east of Greenwich and the bias is its negative, so UTC+3 gives -180.
  bias_minutes = static_cast<int32_t>(-offset / 60);
}

void Time_SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t Time_MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace plat
