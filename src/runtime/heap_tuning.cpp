// tune_heap: glibc's malloc settings for a program that streams large bodies between threads.
#include "runtime/heap_tuning.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora {

// Body pieces are allocated on the HTTP driver thread and freed by the reader on another. With
// glibc's adaptive thresholds such blocks go back to the kernel after each piece and every new
// piece page-faults afresh, which halves throughput; fixed thresholds keep them in the heap for
// reuse. The trim threshold and two arenas keep what stays cached small: a few downloads should
// not cost tens of megabytes of idle heap.
void tune_heap() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace velmora
