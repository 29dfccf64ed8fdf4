// The interposed open() and write(): one atomic load each while nothing is armed; when armed,
// the path of the call (or of the descriptor written to) is compared with the armed suffix.
#include "crash_injection.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora::enginetest {
namespace {

// Plain storage (no constructor), so that calls made before static initialisation are safe.
std::atomic<bool> g_armed{false};
CrashAt g_at = CrashAt::Open;
char g_suffix[256] = {};

bool ends_with(const char* text, std::size_t len) {
    const std::size_t n = std::strlen(g_suffix);
    return len >= n && std::memcmp(text + len - n, g_suffix, n) == 0;
}

// Fires the armed crash when `path` matches; only one caller can win the exchange.
void crash_if(CrashAt at, const char* path, std::size_t len) {
    if (g_at != at || !ends_with(path, len)) return;
    bool expected = true;
    if (g_armed.compare_exchange_strong(expected, false)) throw std::runtime_error(std::string(CRASH_TEXT));
}

template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void arm_crash(CrashAt at, std::string_view path_suffix) {
    g_armed.store(false);
    g_at = at;
    const std::size_t n = std::min(path_suffix.size(), sizeof g_suffix - 1);
    std::memcpy(g_suffix, path_suffix.data(), n);
    g_suffix[n] = '\0';
    g_armed.store(true);
}

bool crash_pending() { return g_armed.load(); }

void disarm_crash() { g_armed.store(false); }

}  // namespace velmora::enginetest

using velmora::enginetest::CrashAt;

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (velmora::enginetest::g_armed.load()) {
        const std::size_t len = std::strlen(path);
        velmora::enginetest::crash_if(CrashAt::Open, path, len);
        if ((flags & O_ACCMODE) == O_RDONLY) velmora::enginetest::crash_if(CrashAt::OpenForReading, path, len);
    }
    static const auto real = velmora::enginetest::next_symbol<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    if (velmora::enginetest::g_armed.load() && velmora::enginetest::g_at == CrashAt::Write) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target);
        if (n > 0) velmora::enginetest::crash_if(CrashAt::Write, target, static_cast<std::size_t>(n));
    }
    static const auto real = velmora::enginetest::next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buf, count);
}

// The failure hook: stat() and pwrite(), apart from the crash hook above.
#include <sys/stat.h>

#include <cerrno>

namespace velmora::enginetest {
namespace {

std::atomic<int> g_fail_left{0};
FailAt g_fail_at = FailAt::Stat;
int g_fail_error = 0;
char g_fail_part[256] = {};

// True when the call is to fail: it matches and wins one of the armed failures.
bool take_failure(FailAt at, const char* path) {
    if (g_fail_at != at || std::strstr(path, g_fail_part) == nullptr) return false;
    int left = g_fail_left.load();
    while (left > 0) {
        if (g_fail_left.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

}  // namespace

void arm_failure(FailAt at, std::string_view path_part, int error, int times) {
    g_fail_left.store(0);
    g_fail_at = at;
    g_fail_error = error;
    const std::size_t n = std::min(path_part.size(), sizeof g_fail_part - 1);
    std::memcpy(g_fail_part, path_part.data(), n);
    g_fail_part[n] = '\0';
    g_fail_left.store(times);
}

int failures_pending() { return g_fail_left.load(); }

void disarm_failure() { g_fail_left.store(0); }

}  // namespace velmora::enginetest

using velmora::enginetest::FailAt;

extern "C" int stat(const char* path, struct stat* buf) noexcept {
    if (velmora::enginetest::g_fail_left.load() > 0 && velmora::enginetest::take_failure(FailAt::Stat, path)) {
        errno = velmora::enginetest::g_fail_error;
        return -1;
    }
    static const auto real = velmora::enginetest::next_symbol<int (*)(const char*, struct stat*)>("stat");
    return real(path, buf);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (velmora::enginetest::g_fail_left.load() > 0 && velmora::enginetest::g_fail_at == FailAt::Pwrite) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (velmora::enginetest::take_failure(FailAt::Pwrite, target)) {
                errno = velmora::enginetest::g_fail_error;
                return -1;
            }
        }
    }
    static const auto real = velmora::enginetest::next_symbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return real(fd, buf, count, offset);
}
