#pragma once
#include <cstdint>

namespace plat {

// Local date and time in whole seconds since 1970-01-01 00:00, counted in
// local time without a zone conversion.
int32_t Time_LocalNow();
// UTC minus local time in minutes, and whether daylight saving time is in force.
void Time_ZoneInfo(int32_t& bias_minutes, bool& daylight);
void Time_SleepMs(unsigned ms);
uint64_t Time_MonotonicMs();

}  // namespace plat
