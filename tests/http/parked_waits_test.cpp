// The parked waits of a transfer on their own: which completion is answered at once, which one
// parks, and which one a cancellation or a newer reader hands back.
#include <gtest/gtest.h>

#include "http/parked_waits.hpp"

namespace {

using velmora::Completion;
using velmora::http::HttpError;
using velmora::http::detail::HeadCompletion;
using velmora::http::detail::HeadResult;
using velmora::http::detail::ParkedWaits;
using velmora::http::detail::ReadyCompletion;
using velmora::http::detail::ReadyResult;
using velmora::http::detail::ReadyWait;

// The waits only move completions around; who gets which one back is what matters.
template <class T>
struct Unused final : Completion<T> {
    void complete(T) override { ADD_FAILURE() << "completed inside the parked waits"; }
};

ReadyCompletion ready_completion() { return std::make_unique<Unused<ReadyResult>>(); }
HeadCompletion head_completion() { return std::make_unique<Unused<HeadResult>>(); }

TEST(ParkedWaits, AWaitForDataIsAnsweredAtOnceParkedOrCancelled) {
    struct Case {
        const char* name;
        bool cancelled_before;
        bool readable;
        bool parks;
    };
    const Case cases[] = {
        {"nothing there yet: parks", false, false, true},
        {"data, the end or a failure there: answers", false, true, false},
        {"cancelled before parking: answers cancelled", true, false, false},
        {"cancelled before parking, data there: still cancelled", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParkedWaits waits;
        const auto op = waits.take_op();
        if (c.cancelled_before) {
            EXPECT_EQ(waits.cancel_ready(op), nullptr);
        }
        ReadyCompletion completion = ready_completion();
        const auto* raw = completion.get();
        ReadyWait w = waits.wait_ready(op, std::move(completion), c.readable);
        EXPECT_EQ(w.displaced, nullptr);
        EXPECT_EQ(w.parked(), c.parks);
        EXPECT_EQ(waits.ready_parked(), c.parks);
        if (c.parks) {
            EXPECT_EQ(waits.take_ready().get(), raw);
            continue;
        }
        EXPECT_EQ(w.now.get(), raw);
        const ReadyResult r = w.result();
        EXPECT_EQ(r.has_value(), !c.cancelled_before);
        if (!r) {
            EXPECT_EQ(r.error().kind, HttpError::Kind::Cancelled);
        }
    }
}

TEST(ParkedWaits, ANewReaderDisplacesTheParkedOneAndOnlyItsOwnCancellationReachesIt) {
    ParkedWaits waits;
    const auto first_op = waits.take_op();
    ReadyCompletion first = ready_completion();
    const auto* first_raw = first.get();
    EXPECT_TRUE(waits.wait_ready(first_op, std::move(first), false).parked());

    const auto second_op = waits.take_op();
    ReadyCompletion second = ready_completion();
    const auto* second_raw = second.get();
    ReadyWait w = waits.wait_ready(second_op, std::move(second), false);
    EXPECT_TRUE(w.parked());
    EXPECT_EQ(w.displaced.get(), first_raw);

    // A late cancellation of the displaced reader leaves the parked one alone.
    EXPECT_EQ(waits.cancel_ready(first_op), nullptr);
    EXPECT_TRUE(waits.ready_parked());
    EXPECT_EQ(waits.cancel_ready(second_op).get(), second_raw);
    EXPECT_FALSE(waits.ready_parked());
    // Cancelled twice: nothing left to hand back.
    EXPECT_EQ(waits.cancel_ready(second_op), nullptr);
}

TEST(ParkedWaits, ASendParksUntilTheHeadUnlessCancelledBeforeOrWhileParked) {
    {
        SCOPED_TRACE("cancelled while parked");
        ParkedWaits waits;
        const auto op = waits.take_op();
        HeadCompletion c = head_completion();
        const auto* raw = c.get();
        EXPECT_EQ(waits.park_head(op, std::move(c)), nullptr);
        EXPECT_EQ(waits.cancel_head(op, false).get(), raw);
        EXPECT_EQ(waits.take_head(), nullptr);
    }
    {
        SCOPED_TRACE("cancelled before parking");
        ParkedWaits waits;
        const auto op = waits.take_op();
        EXPECT_EQ(waits.cancel_head(op, false), nullptr);
        HeadCompletion c = head_completion();
        const auto* raw = c.get();
        EXPECT_EQ(waits.park_head(op, std::move(c)).get(), raw);
        EXPECT_EQ(waits.take_head(), nullptr);
    }
}

TEST(ParkedWaits, ASendCancelledAfterItsHeadDoesNotHideAReaderCancelledBeforeParking) {
    ParkedWaits waits;
    const auto send_op = waits.take_op();
    EXPECT_EQ(waits.park_head(send_op, head_completion()), nullptr);
    HeadCompletion delivered = waits.take_head();  // the head arrived
    ASSERT_NE(delivered, nullptr);

    const auto read_op = waits.take_op();
    EXPECT_EQ(waits.cancel_ready(read_op), nullptr);
    EXPECT_EQ(waits.cancel_head(send_op, true), nullptr);  // late, once the head is out
    ReadyWait w = waits.wait_ready(read_op, ready_completion(), false);
    EXPECT_FALSE(w.parked());
    EXPECT_FALSE(w.result().has_value());
}

}  // namespace
