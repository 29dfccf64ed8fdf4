// A wake-all notifier: notify_all releases every task waiting at that moment; a wake-up with
// nobody waiting is lost (no permit is stored).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/waiter.hpp"

namespace velmora {

class Notifier {
public:
    // Registers a waiter that the next notify_all fires. Register before re-checking the
    // condition you wait for, then co_await the waiter's wait(): a wake-up that lands between
    // the check and the wait is then not lost.
    std::shared_ptr<Waiter> prepare() {
        auto w = std::make_shared<Waiter>();
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [](const auto& x) { return x.expired(); });
        waiters_.push_back(w);
        return w;
    }

    void notify_all() {
        std::vector<std::weak_ptr<Waiter>> ws;
        {
            std::lock_guard lock(mutex_);
            ws.swap(waiters_);
        }
        for (auto& w : ws) {
            if (auto s = w.lock()) s->fire();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace velmora
