// The latest-value snapshot channel: one slot behind a reader/writer lock, with a version count.
#include "downloader/progress/progress_channel.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace velmora {

namespace detail {
struct ProgressSlot {
    mutable std::shared_mutex mutex;
    ProgressSnapshot value;
    std::uint64_t version = 0;
    std::atomic<bool> closed{false};
};
}  // namespace detail

ProgressSnapshot ProgressReceiver::read() const {
    if (!slot_) return {};
    std::shared_lock lock(slot_->mutex);
    return slot_->value;
}

bool ProgressReceiver::is_closed() const { return !slot_ || slot_->closed.load(); }

void ProgressSender::publish(ProgressSnapshot snapshot) const {
    if (!slot_) return;
    // The old value is destroyed after the lock is released: readers wait only for the swap.
    {
        std::unique_lock lock(slot_->mutex);
        std::swap(slot_->value, snapshot);
        ++slot_->version;
    }
}

ProgressSnapshot ProgressSender::current() const {
    if (!slot_) return {};
    std::shared_lock lock(slot_->mutex);
    return slot_->value;
}

std::pair<ProgressSender, ProgressReceiver> ProgressChannel::make(ProgressSnapshot initial) {
    auto slot = std::make_shared<detail::ProgressSlot>();
    slot->value = std::move(initial);
    ProgressSender tx;
    tx.slot_ = slot;
    // The token's deleter runs when the last sender copy is gone: that closes the channel.
    tx.sender_token_ = std::shared_ptr<void>(nullptr, [slot](void*) { slot->closed.store(true); });
    ProgressReceiver rx;
    rx.slot_ = slot;
    return {std::move(tx), std::move(rx)};
}

void publish_progress(const ProgressSender& sender, const RepaintHook& hook, ProgressSnapshot snapshot) {
    sender.publish(std::move(snapshot));
    hook.request_redraw();
}

}  // namespace velmora
