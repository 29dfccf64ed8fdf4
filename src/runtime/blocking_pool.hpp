// The runtime's pool for blocking file work: an Asio thread pool run by threads of its own, so
// that stopping it is bounded. A job that outlasts the limit (the last sync of a file on a slow
// disk) keeps its thread, which the process ends; nothing of the runtime waits for it.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace velmora {

namespace asio = boost::asio;

class BlockingPool {
public:
    // Starts `threads` threads; throws std::system_error when one cannot be started.
    explicit BlockingPool(unsigned threads);
    // Stops the pool (see stop) if that has not been done.
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    asio::thread_pool::executor_type executor() const;

    // Waits up to `limit` for the jobs given so far (queued ones still run), then stops: queued
    // jobs never run, and a job still running ends on its own. The threads that are free are
    // joined; one still in a job is detached. The coroutines still waiting on a job are the
    // runtime's to let go of (ParkedCompletions); a job that ends later hands its value to
    // nobody. Later calls do nothing.
    void stop(std::chrono::milliseconds limit);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;  // also held by every thread until it ends
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace velmora
