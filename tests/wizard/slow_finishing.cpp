// Holds the real program in its finishing step, or in the last write or sync of its part files,
// for the end-to-end tests, loaded into it with LD_PRELOAD. Four ways, chosen by the environment:
// - slow copying (the default): once a download's combined file (<name>.assembling) exists, every
//   read of one of its part files (<name>.part<N>, through read(), pread() or copy_file_range()) waits
//   SLOW_READ_DELAY first and takes at most SLOW_READ_SIZE bytes. Combining then lasts seconds
//   however fast the disk is.
// - a slow device (SLOW_SYNC_MARK names a file): syncing the combined file waits as a device that
//   writes SLOW_DEVICE_RATE bytes a second would, for the bytes up to the synced range's end that no
//   earlier sync waited for (fsync and fdatasync: up to the file's length; sync_file_range only when
//   it waits). The marker file is created when the first such wait begins.
// - a slow disk under the parts (SLOW_PART_SYNC_MARK names a file): every sync (fsync, fdatasync)
//   of a part file <name>.part<N> waits SLOW_PART_SYNC_DELAY first, as the last write of a worker
//   being stopped may on a busy disk; the marker file is created when the first such wait begins.
//   This wait outlasts the program's quit on purpose: the program must end without waiting for it.
// - a disk that turns slow under the parts (SLOW_PART_WRITES_FROM names a file, SLOW_PART_WRITE_MARK
//   another): once the first file exists, every write of a part file (write(), pwrite()) waits
//   SLOW_PART_SYNC_DELAY first, as above; the marker file is created when the first such wait
//   begins. For wine, which syncs a Windows program's files in its server process, where a wait
//   would hold every program of the session: it writes them in the program's own.
// The other waits are short enough that a program that checks for cancellation between them still
// ends at once. Bounded: the waits stop SLOW_FINISHING_LIMIT after the first one. Everything else
// passes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr std::chrono::milliseconds SLOW_READ_DELAY{100};
constexpr std::size_t SLOW_READ_SIZE = 65536;
constexpr std::chrono::seconds SLOW_FINISHING_LIMIT{30};
constexpr double SLOW_DEVICE_RATE = 16.0 * 1024 * 1024;
constexpr std::chrono::seconds SLOW_PART_SYNC_DELAY{10};
constexpr std::string_view PART_MARK = ".part";
constexpr std::string_view ASSEMBLING_SUFFIX = ".assembling";

using Clock = std::chrono::steady_clock;

// When the first wait began (ticks of Clock since its epoch); 0: none yet.
std::atomic<std::int64_t> g_first_wait{0};

// Where ".part<digits>" begins in `path`, or npos when it names no part file.
std::size_t part_mark(std::string_view path) {
    const std::size_t mark = path.rfind(PART_MARK);
    if (mark == std::string_view::npos || mark + PART_MARK.size() == path.size()) return std::string_view::npos;
    const std::string_view index = path.substr(mark + PART_MARK.size());
    if (!std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string_view::npos;
    return mark;
}

// Whether `fd` reads <name>.part<digits> while <name>.assembling exists beside it.
bool reads_a_part_being_combined(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t got = ::readlink(link, path, sizeof path - ASSEMBLING_SUFFIX.size() - 1);
    if (got <= 0) return false;
    const std::size_t mark = part_mark(std::string_view(path, static_cast<std::size_t>(got)));
    if (mark == std::string_view::npos) return false;
    std::memcpy(path + mark, ASSEMBLING_SUFFIX.data(), ASSEMBLING_SUFFIX.size());
    path[mark + ASSEMBLING_SUFFIX.size()] = '\0';
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// Whether a wait may begin now: until SLOW_FINISHING_LIMIT after the first.
bool may_wait() {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t first = 0;
    if (g_first_wait.compare_exchange_strong(first, now)) first = now;
    return Clock::duration(now - first) <= SLOW_FINISHING_LIMIT;
}

const char* sync_mark() {
    static const char* const mark = std::getenv("SLOW_SYNC_MARK");
    return mark;
}

const char* part_sync_mark() {
    static const char* const mark = std::getenv("SLOW_PART_SYNC_MARK");
    return mark;
}

const char* part_writes_from() {
    static const char* const from = std::getenv("SLOW_PART_WRITES_FROM");
    return from;
}

const char* part_write_mark() {
    static const char* const mark = std::getenv("SLOW_PART_WRITE_MARK");
    return mark;
}

void make_marker(const char* path) {
    if (const int made = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644); made >= 0) ::close(made);
}

// The bytes one read of `fd` may take, after its wait: `wanted` unless the read is held.
std::size_t hold(int fd, std::size_t wanted) {
    if (sync_mark() || part_sync_mark() || !reads_a_part_being_combined(fd) || !may_wait()) return wanted;
    std::this_thread::sleep_for(SLOW_READ_DELAY);
    return std::min(wanted, SLOW_READ_SIZE);
}

// How far the slow device has written the combined file.
std::atomic<std::uint64_t> g_on_device{0};

bool is_the_combined_file(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t got = ::readlink(link, path, sizeof path);
    return got > 0 && std::string_view(path, static_cast<std::size_t>(got)).ends_with(ASSEMBLING_SUFFIX);
}

// A sync of the combined file up to `end` (clipped to its length) waits for the device.
void sync_on_slow_device(int fd, std::uint64_t end) {
    if (!sync_mark() || !is_the_combined_file(fd)) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    end = std::min(end, static_cast<std::uint64_t>(st.st_size));
    std::uint64_t was = g_on_device.load();
    if (end <= was || !g_on_device.compare_exchange_strong(was, end) || !may_wait()) return;
    make_marker(sync_mark());
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(end - was) / SLOW_DEVICE_RATE));
}

bool is_a_part_file(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t got = ::readlink(link, path, sizeof path);
    return got > 0 && part_mark(std::string_view(path, static_cast<std::size_t>(got))) != std::string_view::npos;
}

// A sync of a part file waits for the slow disk under the parts.
void sync_part_on_slow_disk(int fd) {
    if (!part_sync_mark() || !is_a_part_file(fd) || !may_wait()) return;
    make_marker(part_sync_mark());
    std::this_thread::sleep_for(SLOW_PART_SYNC_DELAY);
}

// A write of a part file waits once the disk under the parts has turned slow.
void write_part_on_slow_disk(int fd) {
    if (!part_writes_from() || !part_write_mark() || !is_a_part_file(fd)) return;
    struct stat st {};
    if (::stat(part_writes_from(), &st) != 0 || !may_wait()) return;
    make_marker(part_write_mark());
    std::this_thread::sleep_for(SLOW_PART_SYNC_DELAY);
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

// wine reads a Windows program's files with these.
extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, buf, hold(fd, count), offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return real(fd, buf, hold(fd, count), offset);
}

extern "C" ssize_t copy_file_range(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, size_t len,
                                   unsigned int flags) {
    static const auto real =
        next_symbol<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    return real(fd_in, off_in, fd_out, off_out, hold(fd_in, len), flags);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    static const auto real = next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
    write_part_on_slow_disk(fd);
    return real(fd, buf, count);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static const auto real = next_symbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    write_part_on_slow_disk(fd);
    return real(fd, buf, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static const auto real = next_symbol<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    write_part_on_slow_disk(fd);
    return real(fd, buf, count, offset);
}

extern "C" int fsync(int fd) {
    static const auto real = next_symbol<int (*)(int)>("fsync");
    sync_on_slow_device(fd, UINT64_MAX);
    sync_part_on_slow_disk(fd);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = next_symbol<int (*)(int)>("fdatasync");
    sync_on_slow_device(fd, UINT64_MAX);
    sync_part_on_slow_disk(fd);
    return real(fd);
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
    static const auto real = next_symbol<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0 && offset >= 0 && nbytes > 0) {
        sync_on_slow_device(fd, static_cast<std::uint64_t>(offset + nbytes));
    }
    return real(fd, offset, nbytes, flags);
}
