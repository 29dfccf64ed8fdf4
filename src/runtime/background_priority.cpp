// lower_current_thread_priority: SetThreadPriority on Windows; on Linux the idle scheduling
// class (runs only on an otherwise idle processor), else the weakest nice value.
#include "runtime/background_priority.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace velmora {

void lower_current_thread_priority() {
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
#elif defined(__linux__)
    sched_param param{};
    // On Linux both calls act on the calling thread alone (0 = this thread; a tid for nice).
    if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    }
#endif
}

}  // namespace velmora
