// The ledger of the blocking pool's jobs: every job spawn_blocking hands to the pool, with the
// waiter of the coroutine that awaits it, from the moment it is given until it has handed its
// value back. Stopping the runtime reads it to wait for the jobs within a limit, and to let go of
// the coroutines still waiting when the limit has passed.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/waiter.hpp"

namespace velmora {

namespace asio = boost::asio;

// One per blocking pool, kept as a service of the pool's context (so spawn_blocking finds it
// through the pool's executor alone). Thread-safe.
class BlockingJobs final : public asio::execution_context::service {
public:
    using key_type = BlockingJobs;
    static inline asio::execution_context::id id;

    explicit BlockingJobs(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Notes a job that is about to be given to the pool, `done` being what its coroutine waits
    // on; its number, or nothing once the ledger is closed (the runtime is stopping).
    std::optional<std::uint64_t> admit(std::shared_ptr<Waiter> done) {
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        const std::uint64_t number = next_++;
        waiting_.emplace(number, std::move(done));
        return number;
    }

    // From the pool thread around the job's own work: counted as running in between.
    void begin() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    // The job has its value: its coroutine is woken, unless it has been let go of. Under the
    // ledger's lock, so a wake-up is either posted whole before the runtime lets go of the rest,
    // or not at all.
    void end(std::uint64_t number) {
        std::lock_guard lock(mutex_);
        --running_;
        if (auto it = waiting_.find(number); it != waiting_.end()) {
            it->second->fire();
            waiting_.erase(it);
        }
        changed_.notify_all();
    }

    // Waits until every job given so far has ended, or until `deadline`; true when they have.
    bool wait_all_ended(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return waiting_.empty(); });
    }

    // Closes the ledger and lets go of every coroutine still waiting on a job (its job, queued or
    // running, goes on without it and hands its value to nobody). Returns how many there were.
    std::size_t let_go() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        const std::size_t left = waiting_.size();
        for (auto& job : waiting_) job.second->abandon();
        waiting_.clear();
        return left;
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
    std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting_;
    std::uint64_t next_ = 0;
    std::size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace velmora
