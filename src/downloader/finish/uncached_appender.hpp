// Appends to the combined file past the system's file cache where the platform and the file
// system allow it. Copying into freshly allocated cache pages can cost as much processor time as
// hashing the same bytes (seen on virtual machines), the file has to reach the device before it
// takes its name anyway, and an installer of several gigabytes would push everything else out of
// the cache.
// The bytes are gathered into one aligned block and written block by block through a second,
// uncached handle; the unaligned start (up to the first block boundary) and the last partial
// block go through the cached handle. Where uncached writes are not offered, or one fails,
// everything from there on goes through the cached handle, as if there were no second handle:
// first what waits in the block (a block the device took only part of is cut off and written
// whole), then whatever is appended later, so the bytes always land in the order given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "files/files.hpp"

namespace velmora {

class UncachedAppender {
public:
    // `out` is `path` opened for appending, `length` bytes long; it must outlive this object.
    // `block` is a multiple of UNCACHED_ALIGNMENT.
    UncachedAppender(File& out, const std::filesystem::path& path, std::uint64_t length, std::size_t block);

    // Whether blocks still go past the cache.
    bool uncached() const { return direct_.is_open(); }
    // The file's length: everything appended but what still waits in the block.
    std::uint64_t written() const { return length_; }

    // Appends the bytes (some may wait in the block until it is full or finish() is called).
    Result<void, IoError> append(const std::byte* data, std::size_t len);
    // Appends up to `len` bytes read from `in`: straight into the block, or while the cache is
    // used, by the in-kernel copy where there is one; 0 at `in`'s end.
    Result<std::size_t, IoError> append_from(File& in, std::size_t len);
    // Writes what waits in the block. The file then holds every byte appended.
    Result<void, IoError> finish();

private:
    struct AlignedDelete {
        void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{UNCACHED_ALIGNMENT}); }
    };
    // Room in the block for the next bytes: up to the block boundary while the start is
    // unaligned, else what is left of the block.
    std::size_t room() const;
    // Called after bytes were added at the block's end: writes the start or a full block.
    Result<void, IoError> after_added();
    Result<void, IoError> write_cached(std::size_t len);

    File& out_;
    File direct_;
    FileCopier copier_;     // while the cache is used
    std::uint64_t length_;  // written()
    std::size_t head_;      // bytes up to the first aligned boundary, 0 once past it
    std::size_t block_size_;
    std::unique_ptr<std::byte[], AlignedDelete> block_;
    std::size_t held_ = 0;  // bytes waiting in the block
};

}  // namespace velmora
