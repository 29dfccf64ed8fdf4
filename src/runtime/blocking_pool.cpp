#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "runtime/blocking_jobs.hpp"

namespace velmora {

namespace {
// How long stopping waits for the threads that are in no job to leave the pool.
constexpr std::chrono::milliseconds THREAD_LEAVE_LIMIT{500};
}  // namespace

// What the pool's threads share with it. A detached thread keeps it, and the Asio pool in it,
// until it leaves: the Asio pool's last owner may be that thread.
struct BlockingPool::Shared {
    asio::thread_pool pool{0};  // no threads of its own: ours attach to it
    std::mutex mutex;
    std::condition_variable left;
    std::vector<bool> gone;  // per thread: it has left the pool
};

BlockingPool::BlockingPool(unsigned threads) : shared_(std::make_shared<Shared>()) {
    asio::use_service<BlockingJobs>(shared_->pool);
    shared_->gone.assign(threads, false);
    threads_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([shared = shared_, i] {
                shared->pool.attach();  // runs jobs until the pool is stopped
                std::lock_guard lock(shared->mutex);
                shared->gone[i] = true;
                shared->left.notify_all();
            });
        }
    } catch (...) {
        stop(std::chrono::milliseconds(0));
        throw;
    }
}

BlockingPool::~BlockingPool() { stop(std::chrono::milliseconds(0)); }

asio::thread_pool::executor_type BlockingPool::executor() const { return shared_->pool.get_executor(); }

void BlockingPool::stop(std::chrono::milliseconds limit) {
    if (stopped_) return;
    stopped_ = true;
    auto& jobs = asio::use_service<BlockingJobs>(shared_->pool);
    static_cast<void>(jobs.wait_all_ended(std::chrono::steady_clock::now() + limit));
    shared_->pool.stop();
    // A thread that is in no job leaves at once now; one that is in a job stays in it. Wait for
    // the first kind only. Bounded all the same: a thread caught between taking a job and
    // counting itself in it looks like neither for a moment, and is detached if it stays so.
    std::vector<bool> gone;
    {
        std::unique_lock lock(shared_->mutex);
        static_cast<void>(shared_->left.wait_for(lock, THREAD_LEAVE_LIMIT, [&] {
            const auto left = static_cast<std::size_t>(std::count(shared_->gone.begin(), shared_->gone.end(), true));
            return left + jobs.running() >= threads_.size();
        }));
        gone = shared_->gone;
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (!threads_[i].joinable()) continue;
        if (gone[i]) {
            threads_[i].join();
        } else {
            threads_[i].detach();
        }
    }
}

}  // namespace velmora
