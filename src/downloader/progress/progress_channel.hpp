// The latest-value channel of ProgressSnapshot between the engine and the user interface, and
// ProgressPublisher, the sending end and its redraw hook as the one value every publisher uses.
#pragma once

#include <memory>
#include <utility>

#include "downloader/progress/progress.hpp"

namespace velmora {

namespace detail {
struct ProgressSlot;
}

// Receiving end: readers copy the newest value; there is no queue.
class ProgressReceiver {
public:
    ProgressSnapshot read() const;  // copy of the newest snapshot (short read lock)
    bool is_closed() const;         // true when every sender is gone

private:
    friend struct ProgressChannel;
    std::shared_ptr<detail::ProgressSlot> slot_;
};

// Sending end, cloned freely (copies); the channel closes when the last copy is destroyed.
// Publishing never blocks and is not an error when no receiver is left.
class ProgressSender {
public:
    void publish(ProgressSnapshot snapshot) const;
    ProgressSnapshot current() const;  // copy of the value now in the channel ("kept" fields)

private:
    friend struct ProgressChannel;
    std::shared_ptr<void> sender_token_;  // last copy gone -> channel closed
    std::shared_ptr<detail::ProgressSlot> slot_;
};

struct ProgressChannel {
    // A channel holding `initial`, with one sender and one receiver.
    static std::pair<ProgressSender, ProgressReceiver> make(ProgressSnapshot initial = {});
};

// Replaces the channel's value, then asks the user interface to redraw.
void publish_progress(const ProgressSender& sender, const RepaintHook& hook, ProgressSnapshot snapshot);

// What a publisher holds: the sending end and the hook that follows every publication. Cheap to
// copy; copies share the channel.
struct ProgressPublisher {
    ProgressSender sender;
    RepaintHook repaint;

    void publish(ProgressSnapshot snapshot) const { publish_progress(sender, repaint, std::move(snapshot)); }
    ProgressSnapshot current() const { return sender.current(); }  // the "kept" fields
};

}  // namespace velmora
