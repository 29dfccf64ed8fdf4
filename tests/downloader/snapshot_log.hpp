// Records every snapshot published on a progress channel: the repaint hook that follows each
// publication reads the value just published.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "downloader/progress/progress_channel.hpp"

namespace velmora::test_support {

class SnapshotLog {
public:
    SnapshotLog() {
        auto [sender, receiver] = ProgressChannel::make();
        sender_ = std::move(sender);
        state_->receiver = std::move(receiver);
        hook_ = RepaintHook([s = state_] {
            std::lock_guard lock(s->mutex);
            s->seen.push_back(s->receiver.read());
            if (s->on_snapshot) s->on_snapshot(s->seen.back());
        });
    }

    const ProgressSender& sender() const { return sender_; }
    const RepaintHook& hook() const { return hook_; }
    ProgressPublisher publisher() const { return {sender_, hook_}; }
    std::vector<ProgressSnapshot> seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }
    // Runs on the publishing thread after each snapshot is recorded.
    void on_snapshot(std::function<void(const ProgressSnapshot&)> f) { state_->on_snapshot = std::move(f); }

private:
    struct State {
        std::mutex mutex;
        ProgressReceiver receiver;
        std::vector<ProgressSnapshot> seen;
        std::function<void(const ProgressSnapshot&)> on_snapshot;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    ProgressSender sender_;
    RepaintHook hook_;
};

}  // namespace velmora::test_support
