// The interposed open() and write() (and read(), fsync(), fdatasync(), stat(), pwrite() for the
// faults): one or two atomic loads each while nothing is armed; when armed, the path of the call
// (or of the descriptor used) is compared with the armed one.
#include "crash_injection.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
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

// The path a descriptor was opened under, NUL-terminated in `target`; its length, 0 when unknown.
std::size_t fd_path(int fd, char (&target)[4096]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return static_cast<std::size_t>(n);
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

// The faults: plain storage as above; the suffixes are set before the calls they concern.
namespace {

std::atomic<bool> g_faults_on{false};
std::atomic<unsigned> g_uncached_writes{0};
unsigned g_fail_uncached_from = 0;  // 0: none
unsigned g_shorten_nth = 0;         // 0: none
std::size_t g_shorten_to = 0;
char g_sync_suffix[256] = {};
unsigned g_sync_nth = 0;  // 0: none
std::atomic<unsigned> g_syncs_seen{0};
char g_read_suffix[256] = {};
char g_hold_suffix[256] = {};
std::mutex g_hold_mutex;
std::condition_variable g_hold_released;
bool g_holding = false;  // under g_hold_mutex

void copy_suffix(char (&to)[256], std::string_view from) {
    const std::size_t n = std::min(from.size(), sizeof to - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// True when the descriptor was opened under a path ending with `suffix` (never for an empty one).
bool fd_path_ends_with(int fd, const char* suffix) {
    if (suffix[0] == '\0') return false;
    char target[4096];
    const std::size_t n = fd_path(fd, target);
    const std::size_t len = std::strlen(suffix);
    return n >= len && std::memcmp(target + n - len, suffix, len) == 0;
}

ssize_t real_write(int fd, const void* buf, size_t count) {
    static const auto real = next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buf, count);
}

// The armed fault of a write, or nullopt to write as usual.
std::optional<ssize_t> write_fault(int fd, const void* buf, size_t count) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_DIRECT) == 0) return std::nullopt;
    const unsigned nth = ++g_uncached_writes;
    if (g_fail_uncached_from != 0 && nth >= g_fail_uncached_from) {
        errno = EIO;
        return -1;
    }
    if (nth == g_shorten_nth && count > g_shorten_to) return real_write(fd, buf, g_shorten_to);
    return std::nullopt;
}

// -1 with EIO when this sync of `fd` is the armed one.
bool sync_fails(int fd) {
    if (!fd_path_ends_with(fd, g_sync_suffix)) return false;
    if (++g_syncs_seen != g_sync_nth) return false;
    errno = EIO;
    return true;
}

}  // namespace

void fail_uncached_writes_from(unsigned nth) {
    g_fail_uncached_from = nth;
    g_faults_on.store(true);
}

void shorten_uncached_write(unsigned nth, std::size_t bytes) {
    g_shorten_nth = nth;
    g_shorten_to = bytes;
    g_faults_on.store(true);
}

unsigned uncached_writes_seen() { return g_uncached_writes.load(); }

void fail_sync_of(std::string_view path_suffix, unsigned nth) {
    copy_suffix(g_sync_suffix, path_suffix);
    g_sync_nth = nth;
    g_syncs_seen.store(0);
    g_faults_on.store(true);
}

void fail_reads_of(std::string_view path_suffix) {
    copy_suffix(g_read_suffix, path_suffix);
    g_faults_on.store(true);
}

void hold_reads_of(std::string_view path_suffix) {
    {
        std::lock_guard lock(g_hold_mutex);
        g_holding = true;
    }
    copy_suffix(g_hold_suffix, path_suffix);
    g_faults_on.store(true);
}

void release_reads() {
    {
        std::lock_guard lock(g_hold_mutex);
        g_holding = false;
    }
    g_hold_released.notify_all();
}

void clear_faults() {
    release_reads();
    g_faults_on.store(false);
    g_fail_uncached_from = 0;
    g_shorten_nth = 0;
    g_sync_nth = 0;
    g_sync_suffix[0] = '\0';
    g_read_suffix[0] = '\0';
    g_hold_suffix[0] = '\0';
    g_uncached_writes.store(0);
    g_syncs_seen.store(0);
}

// The counted failures: plain storage as above.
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
    copy_suffix(g_fail_part, path_part);
    g_fail_left.store(times);
}

int failures_pending() { return g_fail_left.load(); }

void disarm_failure() { g_fail_left.store(0); }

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
        char target[4096];
        const std::size_t n = velmora::enginetest::fd_path(fd, target);
        if (n > 0) velmora::enginetest::crash_if(CrashAt::Write, target, n);
    }
    if (velmora::enginetest::g_faults_on.load()) {
        if (auto r = velmora::enginetest::write_fault(fd, buf, count)) return *r;
    }
    return velmora::enginetest::real_write(fd, buf, count);
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    namespace et = velmora::enginetest;
    if (et::g_faults_on.load() && et::fd_path_ends_with(fd, et::g_read_suffix)) {
        errno = EIO;
        return -1;
    }
    if (et::g_faults_on.load() && et::fd_path_ends_with(fd, et::g_hold_suffix)) {
        std::unique_lock lock(et::g_hold_mutex);
        // Held once, for 10 s at most: a test whose release never comes fails, it does not hang.
        if (!et::g_hold_released.wait_for(lock, std::chrono::seconds(10), [] { return !et::g_holding; })) {
            et::g_holding = false;
        }
    }
    static const auto real = velmora::enginetest::next_symbol<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buf, count);
}

extern "C" int fsync(int fd) {
    if (velmora::enginetest::g_faults_on.load() && velmora::enginetest::sync_fails(fd)) return -1;
    static const auto real = velmora::enginetest::next_symbol<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    if (velmora::enginetest::g_faults_on.load() && velmora::enginetest::sync_fails(fd)) return -1;
    static const auto real = velmora::enginetest::next_symbol<int (*)(int)>("fdatasync");
    return real(fd);
}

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
        char target[4096];
        if (velmora::enginetest::fd_path(fd, target) > 0 && velmora::enginetest::take_failure(FailAt::Pwrite, target)) {
            errno = velmora::enginetest::g_fail_error;
            return -1;
        }
    }
    static const auto real = velmora::enginetest::next_symbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return real(fd, buf, count, offset);
}
