// The file layer on POSIX: open(2), read(2), write(2), rename(2), stat(2), and the in-kernel
// copy (copy_file_range) that makes assembly cost no user-space copying on Linux.
#include "files/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace velmora {

namespace {

// Carries out the file operations as thin calls to POSIX and turns their failures into IoError
// values made from errno. The open functions go through open_retrying and hand the descriptor to a
// File, which owns it until close(); read, write_all and copy_from then continue from the position
// the kernel keeps for it. Uncached writes and the in-kernel copy report kind Unsupported where
// they are not available, so a caller can choose another way. Calls that a signal may interrupt
// are mostly repeated on EINTR, and errno is read before another call can overwrite it.
int fd_of(std::intptr_t h) { return static_cast<int>(h); }

// open(2), repeated when a signal interrupts it; the descriptor or -1 with errno set.
int open_retrying(const std::filesystem::path& p, int flags) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs this process executes. The mode 0666
        // counts only when O_CREAT makes a new file, and the umask then narrows it.
        fd = ::open(p.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// Only EXDEV gets a kind of its own here; where another number has a special meaning, as
// EWOULDBLOCK has for the lock, the calling method builds the IoError itself.
IoError IoError::from_os_error(int code) {
    return {code == EXDEV ? Kind::CrossDevice : Kind::Other, code, std::system_category().message(code)};
}

Result<File, IoError> File::open_read(const std::filesystem::path& p) {
    const int fd = open_retrying(p, O_RDONLY);
    if (fd < 0) return fail(IoError::from_os_error(errno));
    struct stat st {};
    // open(2) accepts a folder for reading and only a later read would fail, so it is refused
    // here. No File owns the descriptor yet, hence the direct close. When fstat itself fails, the
    // file is handed on unchecked.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(IoError::from_os_error(EISDIR));
    }
    return File(fd);
}

Result<File, IoError> File::create_truncate(const std::filesystem::path& p) {
    const int fd = open_retrying(p, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return fail(IoError::from_os_error(errno));
    return File(fd);
}

Result<File, IoError> File::open_append(const std::filesystem::path& p) {
    // O_APPEND makes the kernel go to the current end before each write, so the bytes land there
    // whatever the position was. Without O_CREAT a missing file fails with ENOENT.
    const int fd = open_retrying(p, O_WRONLY | O_APPEND);
    if (fd < 0) return fail(IoError::from_os_error(errno));
    return File(fd);
}

Result<File, IoError> File::open_append_uncached(const std::filesystem::path& p) {
#if defined(O_DIRECT)
    const int fd = open_retrying(p, O_WRONLY | O_APPEND | O_DIRECT);
    if (fd >= 0) return File(fd);
    const int err = errno;
    // A file system without O_DIRECT refuses the open with EINVAL, which becomes Unsupported; a
    // missing file or a lack of permission stays an ordinary error.
    if (err == EINVAL || err == EOPNOTSUPP) {
        return fail(IoError{IoError::Kind::Unsupported, err, std::system_category().message(err)});
    }
    return fail(IoError::from_os_error(err));
#else
    (void)p;
    return fail(IoError{IoError::Kind::Unsupported, 0, "no uncached writes"});
#endif
}

Result<File, IoError> File::open_or_create(const std::filesystem::path& p) {
    const int fd = open_retrying(p, O_RDWR | O_CREAT);
    if (fd < 0) return fail(IoError::from_os_error(errno));
    return File(fd);
}

Result<std::size_t, IoError> File::read(std::byte* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::read(fd_of(handle_), buf, len);
        // A short count is handed on as it is: fewer bytes than asked for do not mean the end of
        // the file, only 0 does (for a len above 0).
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(IoError::from_os_error(errno));
    }
}

// If 10 bytes are asked for and the first write takes 6, buf moves on by 6 and the next round
// writes the other 4. After an error, bytes accepted in earlier rounds stay in the file, so a
// failure does not mean that nothing was written.
Result<void, IoError> File::write_all(const std::byte* buf, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd_of(handle_), buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::from_os_error(errno));
        }
        // Without this check a write that accepts nothing would leave len unchanged and the loop
        // would never end.
        if (n == 0) return fail(IoError::write_zero());
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t, IoError> File::copy_from(File& in, std::size_t len) {
#if defined(__linux__)
    for (;;) {
        // The null offsets make the call use and advance both files' own positions, so the next
        // call, or a fallback to read and write, continues where this one stopped.
        const ssize_t n = ::copy_file_range(fd_of(in.handle_), nullptr, fd_of(handle_), nullptr, len, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = errno;
        if (err == EINTR) continue;
        // Kernels, file systems or pairs of them that cannot copy in place: the caller falls
        // back to read and write.
        if (err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == EPERM || err == EBADF) {
            // EBADF is among these numbers because copy_file_range also gives it for an output
            // opened with O_APPEND, which plain writes can serve.
            return fail(IoError{IoError::Kind::Unsupported, err, std::system_category().message(err)});
        }
        return fail(IoError::from_os_error(err));
    }
#else
    (void)in;
    (void)len;
    return fail(IoError{IoError::Kind::Unsupported, 0, "no in-kernel copy"});
#endif
}

Result<void, IoError> File::close() {
    if (handle_ == NO_HANDLE) return {};
    // The handle is cleared before the close, so a failed close is never repeated: by then the
    // number may belong to a file another thread has just opened. EINTR counts as closed below,
    // since Linux has released the descriptor by that time.
    const int fd = fd_of(std::exchange(handle_, NO_HANDLE));
    if (::close(fd) != 0 && errno != EINTR) return fail(IoError::from_os_error(errno));
    return {};
}

Result<void, IoError> File::seek(std::uint64_t offset) {
    if (::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(IoError::from_os_error(errno));
    return {};
}

void File::advise_sequential() {
#if defined(POSIX_FADV_SEQUENTIAL)
    // Offset 0 with length 0 covers the whole file.
    if (is_open()) (void)::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) const {
#if defined(SYNC_FILE_RANGE_WRITE)
    // To sync_file_range a length of 0 means everything up to the end of the file, so an empty
    // range must not reach it.
    if (is_open() && length > 0) {
        (void)::sync_file_range(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                                SYNC_FILE_RANGE_WRITE);
    }
#else
    (void)offset;
    (void)length;
#endif
}

Result<void, IoError> File::write_out(std::uint64_t offset, std::uint64_t length) const {
#if defined(SYNC_FILE_RANGE_WAIT_AFTER)
    if (length == 0) return {};
    // Together the flags wait for writes already under way, start writing the remaining changed
    // pages and wait for those too; the start flag alone would return before the data is out.
    constexpr unsigned int flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    int r;
    do {
        r = ::sync_file_range(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(length), flags);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail(IoError::from_os_error(errno));
#else
    (void)offset;
    (void)length;
#endif
    return {};
}

Result<void, IoError> File::sync() const {
    if (::fsync(fd_of(handle_)) != 0) return fail(IoError::from_os_error(errno));
    return {};
}

Result<void, IoError> File::truncate(std::uint64_t length) {
    int r;
    do {
        r = ::ftruncate(fd_of(handle_), static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail(IoError::from_os_error(errno));
    return {};
}

Result<void, IoError> File::rewrite(std::string_view bytes) {
    // Emptying first keeps a shorter new content from leaving the old tail behind. A failure after
    // this point leaves the file empty or holding only the beginning of the new bytes.
    if (auto t = truncate(0); !t) return t;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pwrite takes its own offset, so the content starts at 0 wherever the file's position is,
        // and that position does not move.
        const ssize_t n = ::pwrite(fd_of(handle_), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::from_os_error(errno));
        }
        if (n == 0) return fail(IoError::write_zero());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, IoError> File::try_lock_exclusive() {
    // flock belongs to the open file, so a second open in this same process is refused too.
    int r;
    do {
        r = ::flock(fd_of(handle_), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return {};
    const int err = errno;
    // LOCK_NB makes flock answer EWOULDBLOCK instead of waiting; the separate kind lets a caller
    // tell a held lock from a real failure.
    if (err == EWOULDBLOCK) return fail(IoError{IoError::Kind::Locked, err, std::system_category().message(err)});
    return fail(IoError::from_os_error(err));
}

Result<bool, IoError> File::is_at(const std::filesystem::path& p) const {
    struct stat mine {};
    if (::fstat(fd_of(handle_), &mine) != 0) return fail(IoError::from_os_error(errno));
    struct stat there {};
    if (::stat(p.c_str(), &there) != 0) {
        // A missing name is an answer, not a failure; other errors leave the question open and are
        // passed on.
        if (errno == ENOENT) return false;
        return fail(IoError::from_os_error(errno));
    }
    // Inode numbers are unique only within one device, so both must match. stat follows symbolic
    // links, so a link leading to this file also counts.
    return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

Result<std::optional<std::uint64_t>, IoError> length_if_present(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        // Only ENOENT counts as absent: a success holding an empty optional. A path that may not
        // be searched (EACCES) is an error instead.
        if (errno == ENOENT) return std::optional<std::uint64_t>{};
        return fail(IoError::from_os_error(errno));
    }
    if (S_ISDIR(st.st_mode)) return fail(IoError::from_os_error(EISDIR));
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(st.st_size)};
}

Result<std::uint64_t, IoError> file_length(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(IoError::from_os_error(errno));
    if (S_ISDIR(st.st_mode)) return fail(IoError::from_os_error(EISDIR));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The replacement is atomic: others opening the target name find either the old file or the
    // new one. Across volumes it fails with EXDEV, which from_os_error turns into CrossDevice.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(IoError::from_os_error(errno));
    return {};
}

// rename(2) replaces a file whatever holds it open.
Result<void, IoError> rename_replace_held(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename_replace(from, to);
}

Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
    const int fd = open_retrying(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(IoError::from_os_error(errno));
    const int r = ::fsync(fd);
    // Saved because the close that follows may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (r != 0) return fail(IoError::from_os_error(err));
    return {};
}

Result<std::uint64_t, IoError> available_space(const std::filesystem::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return fail(IoError::from_os_error(errno));
    // f_bavail leaves out the blocks reserved for privileged users and counts in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000. Both are widened before multiplying, so
    // narrower field types cannot overflow.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// unlink removes only the name: a File still open on it keeps its data until it is closed.
void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

}  // namespace velmora
