// The one loop that reads a file into a buffer and feeds its bytes to hashers. Verification, the
// finishing step's read-back, hashing while downloading and the catalogue tool all hash through
// it; each keeps only how it stops and how it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>

#include "common/result.hpp"
#include "digest/hasher.hpp"
#include "files/files.hpp"

namespace velmora {

// How one hashing read behaves besides reading and hashing.
struct HashReadOptions {
    // Bytes to hash at most; the read ends before only at the end of the file.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // Asked before each block: true ends the read with IoError::cancelled(). Empty: never.
    std::function<bool()> stop_requested;
    // Called after each block with the bytes this read has hashed so far. Empty: nothing.
    std::function<void(std::uint64_t)> hashed;
};

// Blocking. Reads `file` from its position in blocks of at most buffer.size() bytes and feeds
// each block to every hasher, in order. Returns the bytes hashed: options.limit, or fewer when
// the file ended first (the caller decides whether that is an error).
Result<std::uint64_t, IoError> hash_file_blocks(File& file, std::span<std::byte> buffer,
                                                std::span<Hasher* const> hashers, const HashReadOptions& options);

}  // namespace velmora
