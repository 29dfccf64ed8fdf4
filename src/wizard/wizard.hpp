// run_wizard: the whole full-screen wizard as the program entry sees it. Takes over the console,
// runs the loop on the calling thread until the user quits, and gives the console back.
#pragma once

#include <chrono>
#include <string>

#include "api/record.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

// Longest wait for input in one loop iteration.
inline constexpr std::chrono::milliseconds INPUT_POLL_TIMEOUT{120};

// The error is the terminal's description of a failed console operation. The console is never
// left in raw mode, on the alternate screen or with a hidden cursor when this returns. A
// running download is cancelled by the quit keys and never waited for.
Result<void, std::string> run_wizard(RuntimeHandle runtime, Catalogue catalogue);

}  // namespace velmora
