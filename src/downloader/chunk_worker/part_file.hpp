// A chunk's part file as the worker writes it: opened for appending (resume) or created anew,
// written whole, closed on destruction. Blocking: use it inside blocking jobs only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "common/result.hpp"
#include "downloader/assemble/file_ops.hpp"

namespace velmora {

class PartFile {
public:
    // existing > 0: append to the file, which must still exist; otherwise create or truncate.
    static Result<PartFile, IoError> open(const std::filesystem::path& path, bool append);

    PartFile(PartFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    PartFile& operator=(PartFile&&) = delete;
    PartFile(const PartFile&) = delete;
    ~PartFile();

    // Writes every byte at the end of the file, repeating short and interrupted writes.
    Result<void, IoError> write_all(std::string_view bytes);

private:
    explicit PartFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The part file and the lock its write jobs take: the worker shares it with one job at a time.
struct SharedPartFile {
    explicit SharedPartFile(PartFile f) : file(std::move(f)) {}
    std::mutex mutex;
    PartFile file;
};

// The file's length, 0 when it is missing or cannot be queried.
std::uint64_t part_length(const std::filesystem::path& path);

}  // namespace velmora
