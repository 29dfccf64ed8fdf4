// Crashes one blocking file operation of the engine on purpose, the way a job dies when the
// code it runs throws: the next open() or write() that matches throws instead of calling the
// C library. This test executable's own open() and write() stand in front of the C library's
// (every caller in the process reaches them) and pass everything else through. The same
// interposers (with read(), fsync(), fdatasync(), stat() and pwrite()) also return chosen system
// failures.
#pragma once

#include <cstddef>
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

// Faults the system itself could report, returned as it reports them (-1 with EIO, or a short
// count) instead of thrown. They stay armed until clear_faults(); each kind is independent of the
// crash above and of the others.
//
// Uncached writes are write() calls into a descriptor opened with O_DIRECT, counted from 1 since
// the last clear_faults(): the `nth` and every later one fail (0: none fails, they are only
// counted).
void fail_uncached_writes_from(unsigned nth);
// The `nth` uncached write writes only its first `bytes` (a multiple of 4096, so that the rest can
// follow from an aligned address) and reports that count.
void shorten_uncached_write(unsigned nth, std::size_t bytes);
// How many uncached writes were seen since the last clear_faults() (counted while any fault is
// armed).
unsigned uncached_writes_seen();
// The `nth` fsync() or fdatasync() of a file whose path ends with `path_suffix` fails; the others
// succeed, as when the system reports a device error to one sync only.
void fail_sync_of(std::string_view path_suffix, unsigned nth);
// Every read() from a file whose path ends with `path_suffix` fails.
void fail_reads_of(std::string_view path_suffix);
// Every read() from a file whose path ends with `path_suffix` waits until release_reads() (or
// clear_faults()), 10 s at most (then the hold ends), and reads as usual: holds the thread that reads it back at a
// known point.
void hold_reads_of(std::string_view path_suffix);
void release_reads();
void clear_faults();

// Counted failures: the next `times` calls of one kind whose path contains `path_part` fail with
// `error` (errno), the way a sick disk or a lost permission answers; later ones run normally again.
enum class FailAt {
    Stat,    // stat() of the path
    Pwrite,  // pwrite() into a file opened under the path
};
void arm_failure(FailAt at, std::string_view path_part, int error, int times);
// How many armed failures have not happened yet.
int failures_pending();
void disarm_failure();

// Clears every fault when the scope ends, however the test leaves it.
struct FaultScope {
    FaultScope() = default;
    ~FaultScope() { clear_faults(); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

}  // namespace velmora::enginetest
