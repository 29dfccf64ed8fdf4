// POSIX implementation of the file operations used by assembly and verification, with the
// in-kernel copy (copy_file_range) that makes assembly cost no user-space copying on Linux.
#include "downloader/assemble/file_ops.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

namespace velmora {

// Wraps POSIX descriptors and path calls, turning errno into IoError values. A FileHandle owns one
// descriptor, with -1 for none, and gives it up on close, on destruction or when moved from.
// Copying a whole file combines these pieces: it opens both ends, tries the in-kernel copy step by
// step, and changes to reading and writing once that reports Unsupported. Both ways advance the
// same file positions, so the change needs no seeking.
IoError IoError::from_errno(int err) {
    Kind kind = Kind::Other;
    if (err == EXDEV) kind = Kind::CrossDevice;
    return {kind, err, std::system_category().message(err)};
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Result<FileHandle, IoError> FileHandle::open_read(const std::filesystem::path& p) {
    int fd;
    do {
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(IoError::from_errno(errno));
    struct stat st {};
    // Opening a directory read-only succeeds on POSIX and only a later read would fail, so it is
    // refused here. If fstat itself fails, the file is still returned.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(IoError::from_errno(EISDIR));
    }
    return FileHandle(fd);
}

Result<FileHandle, IoError> FileHandle::create_truncate(const std::filesystem::path& p) {
    int fd;
    do {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(IoError::from_errno(errno));
    return FileHandle(fd);
}

Result<std::size_t, IoError> FileHandle::read(std::byte* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(IoError::from_errno(errno));
    }
}

Result<void, IoError> FileHandle::write_all(const std::byte* buf, std::size_t len) {
    // A write may take only part of the data: if the first call takes 6 of 10 bytes, the next
    // starts 6 further on and asks for 4.
    while (len > 0) {
        const ssize_t n = ::write(fd_, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::from_errno(errno));
        }
        if (n == 0) return fail(IoError{IoError::Kind::WriteZero, 0, "failed to write whole buffer"});
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t, IoError> FileHandle::copy_from(FileHandle& in, std::size_t len) {
#if defined(__linux__)
    for (;;) {
        // Null offsets make the kernel use and advance both files' own positions, so repeated
        // calls carry on where the last one ended.
        const ssize_t n = ::copy_file_range(in.fd_, nullptr, fd_, nullptr, len, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = errno;
        if (err == EINTR) continue;
        // Kernels, file systems or pairs of them that cannot copy in place: the caller falls
        // back to read and write.
        if (err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == EPERM ||
            err == EBADF) {
            return fail(IoError{IoError::Kind::Unsupported, err, std::system_category().message(err)});
        }
        return fail(IoError::from_errno(err));
    }
#else
    (void)in;
    (void)len;
    return fail(IoError{IoError::Kind::Unsupported, 0, "no in-kernel copy"});
#endif
}

Result<void, IoError> FileHandle::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again after another
    // open has reused it. For that reason an interrupted close is not retried either: Linux has
    // already released the descriptor.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(IoError::from_errno(errno));
    return {};
}

void FileHandle::advise_sequential() {
#if defined(POSIX_FADV_SEQUENTIAL)
    // Offset 0 with length 0 covers the file to its end. This is only a hint, so its result is
    // dropped.
    if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

Result<std::uint64_t, IoError> file_length(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(IoError::from_errno(errno));
    return {};
}

Result<void, IoError> copy_file_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto in = FileHandle::open_read(from);
    if (!in) return fail(std::move(in.error()));
    auto out = FileHandle::create_truncate(to);
    if (!out) return fail(std::move(out.error()));
    constexpr std::size_t step = std::size_t{1} << 20;
    bool fast = true;
    std::vector<std::byte> buf;
    for (;;) {
        if (fast) {
            auto n = out->copy_from(*in, step);
            if (n) {
                if (*n == 0) break;
                continue;
            }
            if (n.error().kind != IoError::Kind::Unsupported) return fail(std::move(n.error()));
            fast = false;  // nothing was copied by the failed call; carry on from here
        }
        // Allocated on the first fallback pass only, so a copy done wholly in the kernel needs no
        // buffer.
        if (buf.empty()) buf.resize(step);
        auto n = in->read(buf.data(), buf.size());
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        if (auto w = out->write_all(buf.data(), *n); !w) return fail(std::move(w.error()));
    }
    // Closed explicitly because the destructor would discard an error that shows up only at close.
    return out->close();
}

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, and the code is ignored: a missing
    // file or a refused delete passes silently.
    std::filesystem::remove(p, ec);
}

}  // namespace velmora
