// The file operations that assembly and verification need (open, read, write, in-kernel copy,
// rename, delete), behind one small interface so a Windows build can supply its own; failures
// are IoError values carrying the operating system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace velmora {

struct IoError {
    enum class Kind {
        Interrupted,  // cancellation inside a blocking job ("cancelled")
        CrossDevice,  // rename between volumes
        WriteZero,    // a write accepted nothing ("failed to write whole buffer")
        Unsupported,  // the fast copy path is not available here
        Other,
    };
    Kind kind = Kind::Other;
    int code = 0;      // the operating system's error number, 0 when none
    std::string text;  // what users read after "I/O error: " or "File assembly failed: "

    static IoError cancelled() { return {Kind::Interrupted, 0, "cancelled"}; }
    static IoError from_errno(int err);  // text from the operating system
    static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
    bool is_interrupted() const { return kind == Kind::Interrupted; }
};

// An open file; closed when destroyed. Move-only.
class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle();
    FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    static Result<FileHandle, IoError> open_read(const std::filesystem::path& p);
    static Result<FileHandle, IoError> create_truncate(const std::filesystem::path& p);

    // Reads up to `len` bytes (repeats interrupted reads); 0 at end of file.
    Result<std::size_t, IoError> read(std::byte* buf, std::size_t len);
    // Writes every byte, repeating short and interrupted writes.
    Result<void, IoError> write_all(const std::byte* buf, std::size_t len);
    // Copies up to `len` bytes from `in`'s position to this file's position inside the kernel
    // (no user-space buffer); 0 at end of `in`. Kind Unsupported when the platform or the file
    // systems cannot do it, before anything was copied.
    Result<std::size_t, IoError> copy_from(FileHandle& in, std::size_t len);
    // Flushes and closes, reporting a failure (late write errors on some file systems).
    Result<void, IoError> close();
    // Hints that the file will be read sequentially (larger read-ahead).
    void advise_sequential();

    bool is_open() const { return fd_ >= 0; }

private:
    explicit FileHandle(int fd) : fd_(fd) {}
    int fd_ = -1;
};

Result<std::uint64_t, IoError> file_length(const std::filesystem::path& p);
// Replaces an existing `to`; kind CrossDevice when the two are on different volumes.
Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the whole file, replacing `to`.
Result<void, IoError> copy_file_replace(const std::filesystem::path& from, const std::filesystem::path& to);
void remove_quietly(const std::filesystem::path& p);

}  // namespace velmora
