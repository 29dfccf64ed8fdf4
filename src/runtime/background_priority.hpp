// Background priority for helper threads whose work must never slow the transfer (hashing
// while downloading): they get the processor only when nothing else wants it.
#pragma once

namespace velmora {

// Lowers the calling thread's scheduling priority as far as an unprivileged process may;
// best effort, does nothing where the platform refuses.
void lower_current_thread_priority();

}  // namespace velmora
