/*
 * Sets the calling thread's priority through the pseudo-handle of GetCurrentThread, which needs no
 * closing.
 */
#include "platform/thread.h"

#include <windows.h>

namespace plat {

void Thread_SetCurrentPriority(ThreadPriority priority) {
  SetThreadPriority(GetCurrentThread(),
                    priority == ThreadPriority::BelowNormal ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_NORMAL);
}

}  // namespace plat
