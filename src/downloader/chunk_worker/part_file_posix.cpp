// The part file on POSIX: open(2) with O_APPEND for resumed chunks, write(2) until done.
#include "downloader/chunk_worker/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

Result<PartFile, IoError> PartFile::open(const std::filesystem::path& path, bool append) {
    // Append mode leaves out O_CREAT, so a part that has vanished fails with ENOENT instead of
    // restarting empty with bytes from mid-chunk at its front.
    const int flags = append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(IoError::from_errno(errno));
    return PartFile(fd);
}

PartFile::~PartFile() {
    // A moved-from object holds -1, so the descriptor is closed once.
    if (fd_ >= 0) ::close(fd_);
}

Result<void, IoError> PartFile::write_all(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // If 4 of 10 bytes are taken, p moves on 4 and the next round writes 6.
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes from earlier rounds stay in the file.
            return fail(IoError::from_errno(errno));
        }
        // Zero sets no errno, and looping on it might never end.
        if (n == 0) return fail(IoError{IoError::Kind::WriteZero, 0, "failed to write whole buffer"});
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::uint64_t part_length(const std::filesystem::path& path) {
    struct stat st {};
    // An empty file gives 0 too, so callers can't tell it from a missing one.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace velmora
