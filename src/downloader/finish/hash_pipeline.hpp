// The hashing half of the one-pass finishing step: a thread that feeds the digest with the very
// buffers the combining half has just read, so that finishing costs about the larger of copying
// and hashing rather than their sum. A few buffers circulate between the two halves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "digest/hasher.hpp"
#include "files/files.hpp"
#include "runtime/cancellation.hpp"

namespace velmora {

class HashPipeline {
public:
    using Buffer = std::vector<std::byte>;
    // Buffers in circulation: enough to keep both halves busy, few enough to keep memory small.
    static constexpr std::size_t BUFFER_COUNT = 4;

    // `on_hashed` runs on the hashing thread with the bytes hashed so far by this pipeline.
    // Cancelling `token` ends the hashing with IoError::cancelled().
    HashPipeline(std::unique_ptr<Hasher> hasher, std::size_t buffer_size, CancellationToken token,
                 std::function<void(std::uint64_t)> on_hashed);
    ~HashPipeline();  // abandons what is queued and joins
    HashPipeline(const HashPipeline&) = delete;
    HashPipeline& operator=(const HashPipeline&) = delete;

    // An empty buffer of the pipeline's size; waits while every buffer is queued or being
    // hashed. nullopt once the hashing thread has failed.
    std::optional<Buffer> take();
    // Queues buffer[0, len) for hashing; the buffer comes back to take() afterwards.
    void hash(Buffer buffer, std::size_t len);
    // Queues `length` bytes of `path` from `offset`, read by the hashing thread itself.
    void hash_file_range(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);
    // Waits until everything queued is hashed: the lower-case hex digest, or the read error.
    Result<std::string, IoError> finish();

private:
    struct Item {
        Buffer buffer;
        std::size_t len = 0;
        std::optional<std::filesystem::path> file;  // read [offset, offset + length) of it
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    void run();
    Result<void, IoError> hash_range(Item& item);
    void give_back(Buffer b);

    std::unique_ptr<Hasher> hasher_;
    CancellationToken token_;
    std::function<void(std::uint64_t)> on_hashed_;
    std::size_t buffer_size_;
    std::size_t buffers_made_ = 0;
    std::uint64_t hashed_ = 0;  // the hashing thread's own count

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::vector<Buffer> free_;
    bool closed_ = false;     // no more items will come
    bool abandoned_ = false;  // stop at once
    bool idle_ = true;        // the thread has no item in hand
    std::optional<IoError> failure_;
    std::thread thread_;
};

}  // namespace velmora
