// The ledger of the blocking pool's jobs: every job spawn_blocking hands to the pool, from the
// moment it is given until it has handed its value back, and the ones running now. Stopping the
// runtime reads it to wait for the jobs within a limit, and to tell a thread that is in a job
// from one that is free.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velmora {

namespace asio = boost::asio;

// One per blocking pool, kept as a service of the pool's context (so spawn_blocking finds it
// through the pool's executor alone). Thread-safe.
class BlockingJobs final : public asio::execution_context::service {
public:
    using key_type = BlockingJobs;
    static inline asio::execution_context::id id;

    explicit BlockingJobs(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Notes a job that is about to be given to the pool.
    void admit() {
        std::lock_guard lock(mutex_);
        ++given_;
    }
    // From the pool thread around the job's own work: counted as running in between; once it
    // has ended, the job is done with.
    void begin() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void end() {
        std::lock_guard lock(mutex_);
        --running_;
        --given_;
        changed_.notify_all();
    }

    // Waits until every job given so far has ended, or until `deadline`; true when they have.
    bool wait_all_ended(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return given_ == 0; });
    }

    // Jobs whose work is running on a pool thread now.
    std::size_t running() {
        std::lock_guard lock(mutex_);
        return running_;
    }

private:
    void shutdown() override {}

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t given_ = 0;
    std::size_t running_ = 0;
};

}  // namespace velmora
