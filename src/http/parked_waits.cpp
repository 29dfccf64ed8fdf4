// The park, answer and cancel decisions for a transfer's waiting operations.
#include "http/parked_waits.hpp"

#include "http/errors.hpp"

namespace velmora::http::detail {

// Success only tells the reader to look again; the end of the body or a failure comes out of its
// next take.
ReadyResult ReadyWait::result() const {
    if (cancelled) return fail(cancelled_error());
    return {};
}

HeadCompletion ParkedWaits::park_head(std::uint64_t op, HeadCompletion c) {
    if (cancelled_op_ == op) return c;
    head_ = std::move(c);
    waiting_op_ = op;
    return nullptr;
}

ReadyWait ParkedWaits::wait_ready(std::uint64_t op, ReadyCompletion c, bool readable) {
    ReadyWait w;
    if (cancelled_op_ == op) {
        w.cancelled = true;
        w.now = std::move(c);
    } else if (readable) {
        w.now = std::move(c);
    } else {
        // Overwriting the id as well means a late cancellation of the displaced reader cannot hit
        // the new one.
        w.displaced = std::move(ready_);
        ready_ = std::move(c);
        waiting_op_ = op;
    }
    return w;
}

HeadCompletion ParkedWaits::cancel_head(std::uint64_t op, bool head_ready) {
    // Both tests are needed: taking the head for waking leaves waiting_op_ set, so the id alone
    // does not prove that it is still parked.
    if (waiting_op_ == op && head_) {
        waiting_op_ = 0;
        return std::move(head_);
    }
    if (!head_ready) cancelled_op_ = op;
    return nullptr;
}

ReadyCompletion ParkedWaits::cancel_ready(std::uint64_t op) {
    if (waiting_op_ == op && ready_) {
        waiting_op_ = 0;
        return std::move(ready_);
    }
    cancelled_op_ = op;
    return nullptr;
}

}  // namespace velmora::http::detail
