#include "base/ThreadPriority.h"

#include <pthread.h>
#include <sched.h>

namespace tidewarden::base {

bool requestRealtimeScheduling(int priority) {
    if (priority < sched_get_priority_min(SCHED_FIFO) || priority > sched_get_priority_max(SCHED_FIFO)) return false;
    sched_param param{};
    param.sched_priority = priority;
    // Refused (EPERM) without the right; the thread keeps its policy then.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace tidewarden::base
