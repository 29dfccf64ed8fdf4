// Crashes one blocking file operation of the engine on purpose, the way a job dies when the
// code it runs throws: the next open() or write() that matches throws instead of calling the
// C library. This test executable's own open() and write() stand in front of the C library's
// (every caller in the process reaches them) and pass everything else through.
#pragma once

#include <string_view>

namespace velmora::enginetest {

enum class CrashAt {
    Open,            // open() of the path, whatever the access mode
    OpenForReading,  // open() of the path for reading only
    Write,           // write() into a file opened under the path
};

// The text of the exception the crash throws.
inline constexpr std::string_view CRASH_TEXT = "injected crash";

// Arms one crash: the first matching call (its path ends with `path_suffix`) throws, later ones
// run normally again.
void arm_crash(CrashAt at, std::string_view path_suffix);
// True while the armed crash has not happened yet.
bool crash_pending();
void disarm_crash();

}  // namespace velmora::enginetest

namespace velmora::enginetest {

// A second, separate hook: calls that fail with an error number instead of crashing, the way a
// sick disk or a lost permission answers.
enum class FailAt {
    Stat,    // stat() of the path
    Pwrite,  // pwrite() into a file opened under the path
};

// The next `times` matching calls (their path contains `path_part`) fail with `error` (errno);
// later ones run normally again.
void arm_failure(FailAt at, std::string_view path_part, int error, int times);
// How many armed failures have not happened yet.
int failures_pending();
void disarm_failure();

}  // namespace velmora::enginetest
