// The engine's one file layer: an open File (read, write, in-kernel copy) and the operations on
// paths (length, rename, delete), failing with IoError values that carry the system's text.
// Blocking: call it off the runtime's worker threads. files_posix.cpp and files_windows.cpp
// implement the platform part; files.cpp holds what is built on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace velmora {

struct IoError {
    enum class Kind {
        Interrupted,  // cancellation inside a blocking job ("cancelled")
        CrossDevice,  // rename between volumes
        WriteZero,    // a write accepted nothing ("failed to write whole buffer")
        Unsupported,  // the in-kernel copy is not available for these files
        Locked,       // another process holds the lock (try_lock_exclusive)
        Other,
    };
    Kind kind = Kind::Other;
    int code = 0;      // the operating system's error number, 0 when none
    std::string text;  // what users read after "I/O error: " or "File assembly failed: "

    static IoError cancelled() { return {Kind::Interrupted, 0, "cancelled"}; }
    static IoError write_zero() { return {Kind::WriteZero, 0, "failed to write whole buffer"}; }
    // From an error number of the operating system (errno on POSIX, GetLastError on Windows),
    // with the system's text; the cross-volume error gets kind CrossDevice.
    static IoError from_os_error(int code);
    static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
    bool is_interrupted() const { return kind == Kind::Interrupted; }
};

// What writes through File::open_append_uncached must be aligned to.
inline constexpr std::size_t UNCACHED_ALIGNMENT = 4096;

// An open file; closed when destroyed. Move-only.
class File {
public:
    File() = default;
    ~File() { static_cast<void>(close()); }
    File(File&& o) noexcept : handle_(std::exchange(o.handle_, NO_HANDLE)) {}
    File& operator=(File&& o) noexcept {
        std::swap(handle_, o.handle_);  // our old handle closes with `o`
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing file for reading (a folder is refused).
    static Result<File, IoError> open_read(const std::filesystem::path& p);
    // Creates the file, or empties an existing one, for writing.
    static Result<File, IoError> create_truncate(const std::filesystem::path& p);
    // Opens an existing file for writing at its end (it must exist).
    static Result<File, IoError> open_append(const std::filesystem::path& p);
    // Opens an existing file for appending past the system's file cache (O_DIRECT): each write
    // must come from memory aligned to UNCACHED_ALIGNMENT, be a multiple of it in length and
    // start where the file's length is a multiple of it. Kind Unsupported where the platform or
    // the file system does not offer such writes.
    static Result<File, IoError> open_append_uncached(const std::filesystem::path& p);
    // Opens the file for reading and writing, creating it when missing; nothing is truncated.
    static Result<File, IoError> open_or_create(const std::filesystem::path& p);

    // Reads up to `len` bytes (repeats interrupted reads); 0 at end of file.
    Result<std::size_t, IoError> read(std::byte* buf, std::size_t len);
    // Writes every byte, repeating short and interrupted writes.
    Result<void, IoError> write_all(const std::byte* buf, std::size_t len);
    Result<void, IoError> write_all(std::string_view bytes) {
        return write_all(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    }
    // Copies up to `len` bytes from `in`'s position to this file's position inside the kernel
    // (no user-space buffer); 0 at end of `in`. Kind Unsupported, before anything was copied,
    // when the platform or the file systems cannot do it.
    Result<std::size_t, IoError> copy_from(File& in, std::size_t len);
    // Closes, reporting a failure (late write errors on some file systems). Closing a closed
    // file does nothing.
    Result<void, IoError> close();
    // Moves the position for the next read or write to `offset` bytes from the start.
    Result<void, IoError> seek(std::uint64_t offset);
    // Hints that the file will be read sequentially (larger read-ahead); may do nothing.
    void advise_sequential();
    // Starts writing the range's changed bytes to the storage device and returns without waiting
    // for them, so that a later sync() has less left to wait for. A hint: may do nothing. Safe
    // beside a write on another thread.
    void start_writeback(std::uint64_t offset, std::uint64_t length) const;
    // Writes the range's changed bytes to the storage device and waits for them (not for the
    // device's own cache, nor the file's length: sync() does that). Syncing a large file stretch
    // by stretch this way keeps every wait short. Does nothing where the platform cannot name a
    // range; sync() then does all of it.
    Result<void, IoError> write_out(std::uint64_t offset, std::uint64_t length) const;
    // Flushes the file's data and length to the storage device. Safe beside a write on another
    // thread (it then covers what was written before it started).
    Result<void, IoError> sync() const;
    // Cuts (or extends with zeros) the file to `length` bytes.
    Result<void, IoError> truncate(std::uint64_t length);
    // Replaces the whole content with `bytes`, written from offset 0 (for a file opened with
    // open_or_create).
    Result<void, IoError> rewrite(std::string_view bytes);
    // Takes an exclusive lock on the whole file without waiting; kind Locked when another open
    // file holds it. Released when the file is closed.
    Result<void, IoError> try_lock_exclusive();
    // True when `p` names this open file (not another one created or renamed there since it was
    // opened); false when `p` is missing or names another file.
    Result<bool, IoError> is_at(const std::filesystem::path& p) const;

    bool is_open() const { return handle_ != NO_HANDLE; }

private:
    // A file descriptor on POSIX, a HANDLE on Windows (where -1 is INVALID_HANDLE_VALUE).
    using NativeHandle = std::intptr_t;
    static constexpr NativeHandle NO_HANDLE = -1;
    explicit File(NativeHandle h) : handle_(h) {}
    NativeHandle handle_ = NO_HANDLE;
};

// Moves bytes from one file to another: in the kernel while the platform allows it, otherwise
// through one buffer of `buffer_size` bytes taken on first need. One copier serves a whole
// sequence of copies (it remembers that the in-kernel path was refused).
class FileCopier {
public:
    explicit FileCopier(std::size_t buffer_size) : buffer_size_(buffer_size) {}
    // Moves at most `len` bytes; 0 at the end of `in`.
    Result<std::size_t, IoError> step(File& in, File& out, std::size_t len);

private:
    std::size_t buffer_size_;
    bool in_kernel_ = true;
    std::vector<std::byte> buffer_;
};

// The file's length in bytes; a folder is refused.
Result<std::uint64_t, IoError> file_length(const std::filesystem::path& p);
// The file's length, 0 when it is missing or cannot be queried for any reason.
std::uint64_t length_or_zero(const std::filesystem::path& p);
// The file's length, nullopt when nothing is there; any other failure (no permission, an I/O
// error, a folder) is an error: how the engine measures a part file, which it must never take
// for empty when it merely could not look.
Result<std::optional<std::uint64_t>, IoError> length_if_present(const std::filesystem::path& p);
// Creates or truncates `p` and writes `bytes` into it.
Result<void, IoError> write_whole_file(const std::filesystem::path& p, std::string_view bytes);
// Replaces an existing `to`; kind CrossDevice when the two are on different volumes.
Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Like rename_replace, for a `to` that this process holds open (the resume record under its
// lock): the open handle keeps the replaced file, the name goes to `from`'s. On Windows that takes
// the rename with POSIX semantics, where the file system offers it.
Result<void, IoError> rename_replace_held(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the whole file, replacing `to` (in-kernel where possible).
Result<void, IoError> copy_file_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes the file; a file that is already gone, or cannot be deleted, is left to be.
void remove_quietly(const std::filesystem::path& p);
// Makes the folder's entries (a rename, a new or deleted file) durable; may do nothing where the
// platform does that with the file operations themselves.
Result<void, IoError> sync_directory(const std::filesystem::path& dir);
// Bytes the current user may still write in the folder's volume.
Result<std::uint64_t, IoError> available_space(const std::filesystem::path& dir);

}  // namespace velmora
