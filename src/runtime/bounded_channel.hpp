// A bounded multi-producer, single-consumer channel whose send never waits: a message that finds
// the channel full (or with no receiver left) is dropped. The channel closes when the last
// sender is gone; the receiver still drains what was queued before.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

namespace velmora {

namespace detail {
template <class T>
struct BoundedChannelState {
    explicit BoundedChannelState(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::shared_ptr<Waiter> waiter;  // the receiver's registered wait, if any

    void wake_locked(std::shared_ptr<Waiter>& out) { out = std::move(waiter); }
};
}  // namespace detail

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity);

template <class T>
class BoundedSender {
public:
    BoundedSender(const BoundedSender& o) : s_(o.s_) { add(); }
    BoundedSender(BoundedSender&& o) noexcept : s_(std::move(o.s_)) {}
    BoundedSender& operator=(BoundedSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~BoundedSender() { release(); }

    // Offers the message without waiting; false when it was dropped (full or no receiver).
    bool try_send(T msg) const {
        if (!s_) return false;
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->receiver_gone || s_->queue.size() >= s_->capacity) return false;
            s_->queue.push_back(std::move(msg));
            s_->wake_locked(w);
        }
        if (w) w->fire();
        return true;
    }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);
    explicit BoundedSender(std::shared_ptr<detail::BoundedChannelState<T>> s) : s_(std::move(s)) { add(); }
    void add() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    void release() {
        if (!s_) return;
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0) s_->wake_locked(w);
        }
        if (w) w->fire();
        s_.reset();
    }
    std::shared_ptr<detail::BoundedChannelState<T>> s_;
};

template <class T>
class BoundedReceiver {
public:
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&&) noexcept = default;
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    ~BoundedReceiver() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver_gone = true;
        s_->queue.clear();
    }

    // The next message, or nothing once the channel is closed and drained. Supports
    // per-operation cancellation (no message is lost when the wait is cancelled).
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            std::shared_ptr<Waiter> w;
            {
                std::lock_guard lock(s_->mutex);
                if (!s_->queue.empty()) {
                    T msg = std::move(s_->queue.front());
                    s_->queue.pop_front();
                    co_return std::optional<T>(std::move(msg));
                }
                if (s_->senders == 0) co_return std::nullopt;
                w = std::make_shared<Waiter>();
                s_->waiter = w;
            }
            co_await w->wait();
        }
    }

    // Takes a queued message without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(s_->mutex);
        if (s_->queue.empty()) return std::nullopt;
        T msg = std::move(s_->queue.front());
        s_->queue.pop_front();
        return msg;
    }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedChannelState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::BoundedChannelState<T>> s_;
};

// A channel with room for `capacity` messages, one sender (clone it) and its receiver.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::BoundedChannelState<T>>(capacity);
    return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace velmora
