#include "platform/thread.h"

namespace plat {

// Tests and native builds run every thread at the default priority.
void Thread_SetCurrentPriority(ThreadPriority) {}

}  // namespace plat
