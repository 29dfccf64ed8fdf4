// The read-and-hash loop.
#include "digest/file_hashing.hpp"

#include <algorithm>

namespace velmora {

// Fills one buffer again and again until the limit, the end of the file, a stop request or a read
// error, and each hasher sees a block before the next read overwrites it.
Result<std::uint64_t, IoError> hash_file_blocks(File& file, std::span<std::byte> buffer,
                                                std::span<Hasher* const> hashers, const HashReadOptions& options) {
    std::uint64_t done = 0;
    while (done < options.limit) {
        if (options.stop_requested && options.stop_requested()) return fail(IoError::cancelled());
        // The minimum is taken in 64 bits before narrowing: limit 10 with a 4-byte buffer asks for
        // 4, 4 and 2.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(options.limit - done, buffer.size()));
        auto n = file.read(buffer.data(), want);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        for (Hasher* h : hashers) h->update(buffer.data(), *n);
        done += *n;
        if (options.hashed) options.hashed(done);
    }
    return done;
}

}  // namespace velmora
