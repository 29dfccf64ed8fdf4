// The process's heap settings, made once at start by the program (and by the download bench,
// so that it measures what the program does): a process-wide choice, so libraries never make it.
#pragma once

namespace velmora {

// Call first thing in main, before any thread starts.
void tune_heap();

}  // namespace velmora
