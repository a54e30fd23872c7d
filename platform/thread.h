// Thread priorities.
#pragma once
#include <cstdint>

namespace plat {

enum class ThreadPriority : uint8_t { Normal, BelowNormal };

// Sets the priority of the calling thread. Natively every thread keeps the
// default, so this does nothing there.
void Thread_SetCurrentPriority(ThreadPriority priority);

}  // namespace plat
