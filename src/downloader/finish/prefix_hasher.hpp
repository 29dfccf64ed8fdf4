// Hash while downloading: a background thread that feeds the file's bytes to the digest in file
// order, from offset 0, by reading the part files up to the length each chunk worker has
// published as written; the finishing step takes over its state and hashes only the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "digest/hasher.hpp"
#include "downloader/parts/part_ledger.hpp"
#include "downloader/parts/paths.hpp"

namespace velmora {

// What has been hashed: the digest state and how many bytes of the file, from offset 0, went in.
struct HashedPrefix {
    std::unique_ptr<Hasher> hasher;
    std::uint64_t offset = 0;
};

// Reads part k only up to its published length and moves on to part k+1 once part k holds its
// whole chunk, so it never reads a byte a worker has not written. Runs at background priority:
// the transfer always comes first. A read error just ends its work early; the finishing step
// hashes whatever is left.
class PrefixHasher {
public:
    // Size of each read from a part file.
    static constexpr std::size_t READ_SIZE = 262144;

    PrefixHasher(std::unique_ptr<Hasher> hasher, std::vector<std::filesystem::path> parts,
                 std::vector<std::uint64_t> chunk_sizes, std::shared_ptr<PartLedger> written);
    // Follows the ledger's ranges in byte order up to `total`, the parts named by `layout`: the
    // ranges may be split while it runs.
    PrefixHasher(std::unique_ptr<Hasher> hasher, DownloadLayout layout, std::uint64_t total,
                 std::shared_ptr<PartLedger> written);
    ~PrefixHasher();  // stops and joins
    PrefixHasher(const PrefixHasher&) = delete;
    PrefixHasher& operator=(const PrefixHasher&) = delete;

    // Stops after the read in progress and hands over the state. Call at most once.
    HashedPrefix stop();
    // Waits (at most `limit`) until at least `offset` bytes are hashed; false on time-out.
    bool wait_hashed(std::uint64_t offset, std::chrono::milliseconds limit);

private:
    void start();
    void run();
    void run_by_ranges(std::vector<std::byte>& buffer);
    std::uint64_t size_of(std::size_t index) const;
    bool hash_part(std::size_t index, const std::filesystem::path& path, std::vector<std::byte>& buffer);
    void halt();

    std::unique_ptr<Hasher> hasher_;
    std::vector<std::filesystem::path> parts_;
    std::vector<std::uint64_t> chunk_sizes_;
    std::shared_ptr<PartLedger> written_;
    std::optional<DownloadLayout> layout_{};  // set: follow the ledger's ranges
    std::uint64_t total_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> crashed_{false};
    std::uint64_t offset_ = 0;  // owned by the thread until it is joined
    std::mutex progress_mutex_;
    std::condition_variable progressed_;
    std::uint64_t hashed_ = 0;  // offset_ as others may read it
    std::thread thread_;
};

}  // namespace velmora
