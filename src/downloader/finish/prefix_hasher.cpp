// The PrefixHasher's thread.
#include "downloader/finish/prefix_hasher.hpp"

#include <algorithm>

#include "digest/file_hashing.hpp"
#include "files/files.hpp"
#include "runtime/background_priority.hpp"

namespace velmora {

PrefixHasher::PrefixHasher(std::unique_ptr<Hasher> hasher, std::vector<std::filesystem::path> parts,
                           std::vector<std::uint64_t> chunk_sizes, std::shared_ptr<PartLedger> written)
    : hasher_(std::move(hasher)),
      parts_(std::move(parts)),
      chunk_sizes_(std::move(chunk_sizes)),
      written_(std::move(written)) {
    if (hasher_ && written_) {
        thread_ = std::thread([this] {
            // A crash only costs what was hashed: the finishing step then hashes everything.
            try {
                run();
            } catch (...) {
                crashed_.store(true);
            }
        });
    }
}

PrefixHasher::~PrefixHasher() { halt(); }

void PrefixHasher::halt() {
    stopping_.store(true);
    if (written_) written_->wake();
    if (thread_.joinable()) thread_.join();
}

HashedPrefix PrefixHasher::stop() {
    halt();
    if (crashed_.load()) return {};
    return {std::move(hasher_), offset_};
}

bool PrefixHasher::wait_hashed(std::uint64_t offset, std::chrono::milliseconds limit) {
    std::unique_lock lock(progress_mutex_);
    return progressed_.wait_for(lock, limit, [&] { return hashed_ >= offset; });
}

void PrefixHasher::run() {
    lower_current_thread_priority();
    std::vector<std::byte> buffer(READ_SIZE);
    for (std::size_t i = 0; i < parts_.size() && i < chunk_sizes_.size(); ++i) {
        if (!hash_part(i, buffer)) return;
    }
}

// Hashes part `index` to its chunk's end; false when it stopped before (stop, read error).
bool PrefixHasher::hash_part(std::size_t index, std::vector<std::byte>& buffer) {
    const std::uint64_t size = chunk_sizes_[index];
    std::uint64_t done = 0;
    File part;
    while (done < size) {
        const std::uint64_t seen = written_->version();
        if (stopping_.load()) return false;
        const std::uint64_t available = std::min(written_->length(index), size);
        if (available <= done) {
            written_->wait_newer_than(seen);
            continue;
        }
        if (!part.is_open()) {
            auto opened = File::open_read(parts_[index]);
            if (!opened) return false;
            part = std::move(*opened);
        }
        // One read up to what is written; stop() ends it after the block in hand.
        Hasher* const hashers[] = {hasher_.get()};
        const std::uint64_t base = offset_;
        HashReadOptions how;
        how.limit = available - done;
        how.stop_requested = [this] { return stopping_.load(); };
        how.hashed = [this, base](std::uint64_t n) {
            offset_ = base + n;
            {
                std::lock_guard lock(progress_mutex_);
                hashed_ = offset_;
            }
            progressed_.notify_all();
        };
        auto got = hash_file_blocks(part, buffer, hashers, how);
        // A stop, a read error or a part shorter than published: the finishing step reads it again.
        if (!got || *got < how.limit) return false;
        done += *got;
    }
    return true;
}

}  // namespace velmora
