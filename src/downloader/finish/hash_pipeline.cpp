// HashPipeline: a queue of buffers (or a file range to read) handed to one hashing thread.
#include "downloader/finish/hash_pipeline.hpp"

#include "digest/file_hashing.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

// Runs the digest on a thread of its own while the caller goes on copying. Work reaches it as a
// first-in, first-out queue of items, each a filled buffer or a file range to read, so the caller
// must queue them in the file's byte order. Buffers circulate: take() hands one out, hash() queues
// it and the thread gives it back, which bounds memory and makes a faster copy wait for the
// hashing. The first failure ends the thread and is kept for finish(), which otherwise waits for
// the queue to drain and returns the digest.
HashPipeline::HashPipeline(std::unique_ptr<Hasher> hasher, std::size_t buffer_size, CancellationToken token,
                           std::function<void(std::uint64_t)> on_hashed)
    : hasher_(std::move(hasher)),
      token_(std::move(token)),
      on_hashed_(std::move(on_hashed)),
      buffer_size_(buffer_size) {
    // Started in the body, once the members that run() uses are initialised.
    thread_ = std::thread([this] {
        // Nothing may escape a thread of its own: a crash becomes the pipeline's failure.
        try {
            run();
        } catch (...) {
            {
                std::lock_guard lock(mutex_);
                failure_ =
                    IoError::other("hash verification thread panicked: " + describe_panic(std::current_exception()));
            }
            changed_.notify_all();
        }
    });
}

HashPipeline::~HashPipeline() {
    {
        std::lock_guard lock(mutex_);
        // Unlike finish(), this drops items still queued; a file range being read stops when its
        // stop check next sees the flag.
        abandoned_ = true;
        closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<HashPipeline::Buffer> HashPipeline::take() {
    std::unique_lock lock(mutex_);
    // Buffers are made on first need, so a short finish never holds all of them.
    if (free_.empty() && buffers_made_ < BUFFER_COUNT) {
        ++buffers_made_;
        // The slot is already counted, so the allocation can happen without holding up the hashing
        // thread.
        lock.unlock();
        return Buffer(buffer_size_);
    }
    changed_.wait(lock, [&] { return !free_.empty() || failure_ || abandoned_; });
    if (failure_ || abandoned_) return std::nullopt;
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
}

void HashPipeline::hash(Buffer buffer, std::size_t len) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Item{std::move(buffer), len, std::nullopt, 0, 0});
    }
    changed_.notify_all();
}

void HashPipeline::hash_file_range(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    // The range is read into one of the pipeline's own buffers, so it counts against the same
    // limit; this may wait for a free one.
    auto buffer = take();
    if (!buffer) return;  // the thread has failed already: finish() reports it
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Item{std::move(*buffer), 0, std::move(path), offset, length});
    }
    changed_.notify_all();
}

Result<std::string, IoError> HashPipeline::finish() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    // An empty queue is not enough, as the last item may still be being hashed; a failure ends the
    // wait even with items left.
    changed_.wait(lock, [&] { return (queue_.empty() && idle_) || failure_; });
    if (failure_) return fail(*failure_);
    lock.unlock();
    // The thread uses the hasher without the lock, so it must have ended before the digest is
    // taken.
    if (thread_.joinable()) thread_.join();
    auto digest = hasher_->finish_hex();
    if (!digest) return fail(IoError::other("hashing failed: " + digest.error()));
    return std::move(digest.value());
}

void HashPipeline::give_back(Buffer b) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(b));
        idle_ = true;
    }
    changed_.notify_all();
}

void HashPipeline::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
            // Closing alone does not end the loop: items queued earlier are hashed first.
            if (abandoned_ || failure_ || queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            // Cleared under the same lock as the pop, so finish() cannot see an empty queue and an
            // idle thread while this item is in hand.
            idle_ = false;
        }
        if (auto r = hash_range(item); !r) {
            {
                std::lock_guard lock(mutex_);
                failure_ = std::move(r.error());
                idle_ = true;
            }
            changed_.notify_all();
            return;
        }
        give_back(std::move(item.buffer));
    }
}

Result<void, IoError> HashPipeline::hash_range(Item& item) {
    if (token_.is_cancelled()) return fail(IoError::cancelled());
    if (!item.file) {
        hasher_->update(item.buffer.data(), item.len);
        hashed_ += item.len;
        if (on_hashed_) on_hashed_(hashed_);
        return {};
    }
    auto in = File::open_read(*item.file);
    if (!in) return fail(std::move(in.error()));
    if (auto s = in->seek(item.offset); !s) return s;
    Hasher* const hashers[] = {hasher_.get()};
    const std::uint64_t before = hashed_;
    HashReadOptions how;
    how.limit = item.length;
    how.stop_requested = [this] {
        if (token_.is_cancelled()) return true;
        std::lock_guard lock(mutex_);
        return abandoned_;
    };
    how.hashed = [this, before](std::uint64_t n) {
        // The count restarts with each range, so earlier bytes are added: 1000 hashed before and
        // 500 of this range report 1500.
        hashed_ = before + n;
        if (on_hashed_) on_hashed_(hashed_);
    };
    auto got = hash_file_blocks(*in, item.buffer, hashers, how);
    if (!got) return fail(std::move(got.error()));
    // A shorter file would otherwise yield a digest of fewer bytes than were asked for.
    if (*got < item.length) return fail(IoError::other("file " + item.file->filename().string() + " ended early"));
    return {};
}

}  // namespace velmora
