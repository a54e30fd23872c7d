/*
 * Reads local time, zone data and a millisecond count since the system started.
 */
#include "platform/time.h"

#include <windows.h>

namespace plat {

int32_t Time_LocalNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  FILETIME ft;
  // This conversion applies no zone shift, so local fields give local seconds.
  SystemTimeToFileTime(&st, &ft);
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601 -> seconds since 1970.
  return static_cast<int32_t>(static_cast<int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL);
}

void Time_ZoneInfo(int32_t& bias_minutes, bool& daylight) {
  TIME_ZONE_INFORMATION tz;
  DWORD r = GetTimeZoneInformation(&tz);
  // Bias leaves out the daylight hour: a zone of UTC+3 gives -180 in summer too.
  bias_minutes = r == TIME_ZONE_ID_INVALID ? 0 : tz.Bias;
  daylight = r == TIME_ZONE_ID_DAYLIGHT;
}

void Time_SleepMs(unsigned ms) { Sleep(ms); }

uint64_t Time_MonotonicMs() { return GetTickCount64(); }

}  // namespace plat
