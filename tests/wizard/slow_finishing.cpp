// Holds the real program in its finishing step for the end-to-end tests, loaded into it with
// LD_PRELOAD: once a download's combined file (<name>.assembling) exists, every read of one of its
// part files (<name>.part<N>, through read() or copy_file_range()) waits SLOW_READ_DELAY first and
// takes at most SLOW_READ_SIZE bytes. Combining then lasts seconds however fast the disk is, and
// each wait is short, so a program that checks for cancellation between reads still ends at once.
// Bounded: the waits stop SLOW_FINISHING_LIMIT after the first one. Everything else passes through.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr std::chrono::milliseconds SLOW_READ_DELAY{100};
constexpr std::size_t SLOW_READ_SIZE = 65536;
constexpr std::chrono::seconds SLOW_FINISHING_LIMIT{30};
constexpr std::string_view PART_MARK = ".part";
constexpr std::string_view ASSEMBLING_SUFFIX = ".assembling";

using Clock = std::chrono::steady_clock;

// When the first wait began (ticks of Clock since its epoch); 0: none yet.
std::atomic<std::int64_t> g_first_wait{0};

// Whether `fd` reads <name>.part<digits> while <name>.assembling exists beside it.
bool reads_a_part_being_combined(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t got = ::readlink(link, path, sizeof path - ASSEMBLING_SUFFIX.size() - 1);
    if (got <= 0) return false;
    const std::string_view seen(path, static_cast<std::size_t>(got));
    const std::size_t mark = seen.rfind(PART_MARK);
    if (mark == std::string_view::npos || mark + PART_MARK.size() == seen.size()) return false;
    const std::string_view index = seen.substr(mark + PART_MARK.size());
    if (!std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::memcpy(path + mark, ASSEMBLING_SUFFIX.data(), ASSEMBLING_SUFFIX.size());
    path[mark + ASSEMBLING_SUFFIX.size()] = '\0';
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// The bytes one read of `fd` may take, after its wait: `wanted` unless the read is held.
std::size_t hold(int fd, std::size_t wanted) {
    if (!reads_a_part_being_combined(fd)) return wanted;
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t first = 0;
    if (g_first_wait.compare_exchange_strong(first, now)) first = now;
    if (Clock::duration(now - first) > SLOW_FINISHING_LIMIT) return wanted;
    std::this_thread::sleep_for(SLOW_READ_DELAY);
    return std::min(wanted, SLOW_READ_SIZE);
}

template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buf, hold(fd, count));
}

extern "C" ssize_t copy_file_range(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, size_t len,
                                   unsigned int flags) {
    static const auto real =
        next_symbol<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    return real(fd_in, off_in, fd_out, off_out, hold(fd_in, len), flags);
}
