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
