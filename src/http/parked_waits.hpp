// The operations a transfer's caller parks while it waits (for the head, then for body data),
// with the ids that let a late cancellation tell whether it still concerns them. Shared by both
// transports.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/completion.hpp"
#include "http/http_client.hpp"

namespace velmora::http::detail {

using HeadResult = Result<std::unique_ptr<Response>, HttpError>;
using ReadyResult = Result<void, HttpError>;
using HeadCompletion = std::unique_ptr<Completion<HeadResult>>;
using ReadyCompletion = std::unique_ptr<Completion<ReadyResult>>;

// What a wait for body data decided. The completions in it are completed by the caller once the
// transfer's lock is released.
struct ReadyWait {
    ReadyCompletion now;        // to complete at once with result()
    ReadyCompletion displaced;  // an earlier reader pushed out: to complete as cancelled
    bool cancelled = false;     // `now` was cancelled before it could park

    bool parked() const { return now == nullptr; }
    ReadyResult result() const;
};

// Holds no lock of its own: every member is called under the owning transfer's mutex, and a
// completion it hands out is completed only after that mutex is released.
class ParkedWaits {
public:
    // A new id for an operation about to park.
    std::uint64_t take_op() { return next_op_++; }

    // Parks a send until the head arrives, unless the operation was cancelled before it got
    // here: then the completion comes back, to be completed as cancelled.
    HeadCompletion park_head(std::uint64_t op, HeadCompletion c);

    // Answers a wait for body data at once when the reader can go on (`readable`: data, the end
    // or a failure is there) or the operation was cancelled before parking; else parks it.
    // Only one reader waits at a time: a new one displaces the one parked before it.
    ReadyWait wait_ready(std::uint64_t op, ReadyCompletion c, bool readable);

    // Cancellation of a send: the parked completion when `op` is the one parked, to complete as
    // cancelled; otherwise, while the head has not arrived, `op` is remembered so that parking
    // it answers at once. Once the head is out a late cancellation leaves no trace.
    HeadCompletion cancel_head(std::uint64_t op, bool head_ready);

    // The same for a wait for body data, which is remembered whenever it is not parked.
    ReadyCompletion cancel_ready(std::uint64_t op);

    // The parked completions, taken for waking.
    HeadCompletion take_head() { return std::move(head_); }
    ReadyCompletion take_ready() { return std::move(ready_); }
    bool ready_parked() const { return ready_ != nullptr; }

private:
    std::uint64_t next_op_ = 1;
    std::uint64_t waiting_op_ = 0;    // id of the parked operation
    std::uint64_t cancelled_op_ = 0;  // an operation cancelled before it was parked
    HeadCompletion head_;
    ReadyCompletion ready_;
};

// A new operation id on the transfer `t` (whose `mtx` guards its `waits`), with the slot's
// cancellation bound to it: `cancel(transfer, op)` runs only while the transfer still lives.
template <class Transfer, class Cancel>
std::uint64_t begin_operation(const std::shared_ptr<Transfer>& t, asio::cancellation_slot slot, Cancel cancel) {
    std::uint64_t op = 0;
    {
        std::lock_guard lk(t->mtx);
        op = t->waits.take_op();
    }
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Transfer>(t), op, cancel = std::move(cancel)](asio::cancellation_type) {
            if (auto tr = weak.lock()) cancel(tr, op);
        });
    }
    return op;
}

}  // namespace velmora::http::detail
