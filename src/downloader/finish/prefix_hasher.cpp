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
    start();
}

PrefixHasher::PrefixHasher(std::unique_ptr<Hasher> hasher, DownloadLayout layout, std::uint64_t total,
                           std::shared_ptr<PartLedger> written)
    : hasher_(std::move(hasher)), written_(std::move(written)), layout_(std::move(layout)), total_(total) {
    start();
}

void PrefixHasher::start() {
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
    if (layout_) {
        run_by_ranges(buffer);
        return;
    }
    for (std::size_t i = 0; i < parts_.size() && i < chunk_sizes_.size(); ++i) {
        if (!hash_part(i, parts_[i], buffer)) return;
    }
}

// The part holding the next byte to hash always starts there: ranges follow each other.
void PrefixHasher::run_by_ranges(std::vector<std::byte>& buffer) {
    while (offset_ < total_) {
        const std::uint64_t seen = written_->version();
        if (stopping_.load()) return;
        const auto at = written_->holding(offset_);
        if (!at) {
            written_->wait_newer_than(seen);  // a split between cutting a range and adding its rest
            continue;
        }
        if (at->second.start != offset_ || !hash_part(at->first, layout_->part(at->first), buffer)) return;
    }
}

std::uint64_t PrefixHasher::size_of(std::size_t index) const {
    if (!layout_) return chunk_sizes_[index];
    const auto r = written_->range(index);
    return r ? r->size() : 0;
}

// Hashes part `index` to its range's end (which a split may lower meanwhile); false when it
// stopped before (stop, read error).
bool PrefixHasher::hash_part(std::size_t index, const std::filesystem::path& path, std::vector<std::byte>& buffer) {
    std::uint64_t done = 0;
    File part;
    while (done < size_of(index)) {
        const std::uint64_t seen = written_->version();
        if (stopping_.load()) return false;
        const std::uint64_t available = std::min(written_->length(index), size_of(index));
        if (available <= done) {
            written_->wait_newer_than(seen);
            continue;
        }
        if (!part.is_open()) {
            auto opened = File::open_read(path);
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
