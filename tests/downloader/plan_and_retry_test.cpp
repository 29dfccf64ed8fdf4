// The chunk plan table, the Content-Range total rule, and the attempt loop's decisions driven by
// scripted attempts (no network): notices, counters, progress resets, limits and cancellation.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "downloader/attempt_loop.hpp"
#include "downloader/retry/retry_decision.hpp"
#include "downloader/retry/retry_policy.hpp"
#include "downloader/retry/server_answer.hpp"
#include "downloader/plan/chunk_plan.hpp"
#include "downloader/retry/sleep_or_cancel.hpp"
#include "downloader/probe/size_probe.hpp"
#include "runtime/runtime.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(ChunkPlanTest, Table) {
    struct Case {
        std::uint64_t total;
        bool ranges;
        std::vector<ChunkRange> plan;
    };
    const Case cases[] = {
        {100, true, {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 99}}},
        {103, true, {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 102}}},
        {5, true, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {100, false, {{0, 99}}},
        {1, true, {{0, 0}}},  // shorter than five chunks: one chunk, never empty ranges
        {4, true, {{0, 3}}},
        {1, false, {{0, 0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan_chunks(c.total, c.ranges), c.plan) << c.total << (c.ranges ? " ranged" : "");
    }
    EXPECT_EQ(plan_chunks(103, true).back().size(), 23u);
}

TEST(ContentRangeTotalTest, Table) {
    const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
        {"bytes 0-0/100", 100},
        {"bytes 0-0/ 42 ", 42},
        {"bytes 0-0/+7", 7},
        {"bytes 0-0/*", 0},
        {"1234", 1234},
        {"bytes 0-0/18446744073709551615", 18446744073709551615ull},
        {"bytes 0-0/18446744073709551616", 0},  // overflow
        {"bytes 0-0/12a", 0},
        {"bytes 0-0/-5", 0},
        {"bytes 0-0/", 0},
        {"bytes 0-0/1\x01", 0},  // not visible ASCII
        {std::nullopt, 0},
    };
    for (const auto& [value, total] : cases) {
        EXPECT_EQ(content_range_total(value), total) << (value ? *value : "(absent)");
    }
}

// Runs run_attempts over a script of outcomes; each scripted attempt may first publish a
// Downloading snapshot with a given bytes_done (its "progress").
struct Step {
    std::optional<std::uint64_t> publish_bytes;
    std::optional<DownloadError> error;  // nullopt: success
};

struct LoopRun {
    Result<void, DownloadError> result;
    std::vector<ProgressSnapshot> published;
    int attempts = 0;
};

LoopRun run_script(std::vector<Step> script, ProgressSnapshot initial = {}, CancellationToken token = {},
                   std::chrono::nanoseconds second = 1ms) {
    auto rt = std::move(Runtime::create(2, 2)).value();
    auto channel = ProgressChannel::make(initial);
    ProgressSender tx = channel.first;
    ProgressReceiver rx = channel.second;
    auto run = std::make_shared<LoopRun>(LoopRun{Result<void, DownloadError>{}, {}, 0});
    RepaintHook hook([run, rx = std::make_shared<ProgressReceiver>(rx)] { run->published.push_back(rx->read()); });
    std::deque<Step> steps(script.begin(), script.end());
    std::uint64_t on_disk = initial.bytes_done;
    AttemptFn attempt = [&]() -> asio::awaitable<AttemptOutcome> {
        ++run->attempts;
        Step s = steps.front();
        if (steps.size() > 1) steps.pop_front();
        // The attempt reports what it added to the parts, as a real one does.
        const std::uint64_t gained = s.publish_bytes && *s.publish_bytes > on_disk ? *s.publish_bytes - on_disk : 0;
        if (s.publish_bytes) on_disk = std::max(on_disk, *s.publish_bytes);
        if (s.publish_bytes) {
            ProgressSnapshot p;
            p.status = DownloadStatus{DownloadStatus::Tag::Downloading};
            p.bytes_done = *s.publish_bytes;
            p.bytes_total = 1000;
            p.chunks = {{0, *s.publish_bytes, 1000, false}};
            publish_progress(tx, hook, p);
        }
        if (s.error) co_return AttemptOutcome{fail(*s.error), gained};
        co_return AttemptOutcome{Result<void, DownloadError>{}, gained};
    };
    run->result = rt->block_on(run_attempts(attempt, ProgressPublisher{tx, hook}, token, second));
    return std::move(*run);
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> notices(const std::vector<ProgressSnapshot>& s) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (const auto& p : s) {
        if (p.status.tag == DownloadStatus::Tag::Retrying) out.emplace_back(p.status.attempt, p.status.delay_secs);
    }
    return out;
}

const DownloadError NET = DownloadError::network("error sending request for url (http://127.0.0.1:9/f)");

TEST(AttemptLoopTest, FruitlessFailuresBackOffOneTwoFourEightThenGiveUp) {
    auto run = run_script({{std::nullopt, NET}});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().display(), NET.display());
    EXPECT_EQ(run.attempts, 5);
    using P = std::pair<std::uint32_t, std::uint64_t>;
    EXPECT_EQ(notices(run.published), (std::vector<P>{{1, 1}, {2, 2}, {3, 4}, {4, 8}}));
    for (const auto& p : run.published) EXPECT_EQ(p.message, NET.display());
}

TEST(AttemptLoopTest, ProgressResetsTheCountAndWaitsOneSecondWithAttemptZero) {
    // Three attempts that each gain bytes, then fruitless ones until the budget is spent.
    auto run = run_script({{100, NET}, {200, NET}, {300, NET}, {300, NET}});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.attempts, 3 + 5);
    using P = std::pair<std::uint32_t, std::uint64_t>;
    EXPECT_EQ(notices(run.published), (std::vector<P>{{0, 1}, {0, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}}));
    // The notice keeps the chunks and counts of the snapshot it was built from.
    const auto& first = run.published.at(1);
    EXPECT_EQ(first.status, DownloadStatus::retrying(0, 1));
    EXPECT_EQ(first.bytes_done, 100u);
    EXPECT_EQ(first.chunks.size(), 1u);
}

TEST(AttemptLoopTest, NonRetriedKindsEndAtOnce) {
    for (const auto& e : {DownloadError::hash_mismatch("AB", "CD"), DownloadError::cancelled(),
                          DownloadError::final_other("held elsewhere")}) {
        auto run = run_script({{std::nullopt, e}});
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().display(), e.display());
        EXPECT_EQ(run.attempts, 1);
        EXPECT_TRUE(notices(run.published).empty());
    }
    for (const auto& e :
         {DownloadError::io("No space left on device"), DownloadError::assembly_failed("x"), DownloadError::other("y"),
          DownloadError::network("HTTP status server error", 503), DownloadError::source_changed("changed")}) {
        auto run = run_script({{std::nullopt, e}, {std::nullopt, std::nullopt}});
        EXPECT_TRUE(run.result) << e.display();
        EXPECT_EQ(run.attempts, 2);
    }
}

TEST(AttemptLoopTest, BreakerRefusalsWaitThirtyKeepTheMessageAndShareTheCounter) {
    ProgressSnapshot initial;
    initial.message = "earlier";
    auto run = run_script({{std::nullopt, DownloadError::circuit_open()}}, initial);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().display(), "Service unavailable \u2014 circuit breaker is open");
    using P = std::pair<std::uint32_t, std::uint64_t>;
    EXPECT_EQ(notices(run.published), (std::vector<P>{{1, 30}, {2, 30}, {3, 30}, {4, 30}}));
    for (const auto& p : run.published) EXPECT_EQ(p.message, "earlier");

    // Three fruitless network failures, then a refusal counted as the fourth, then the end.
    auto mixed = run_script({{std::nullopt, NET},
                             {std::nullopt, NET},
                             {std::nullopt, NET},
                             {std::nullopt, DownloadError::circuit_open()},
                             {std::nullopt, NET}});
    ASSERT_FALSE(mixed.result);
    EXPECT_EQ(mixed.attempts, 5);
    EXPECT_EQ(notices(mixed.published), (std::vector<P>{{1, 1}, {2, 2}, {3, 4}, {4, 30}}));
    EXPECT_EQ(mixed.published.back().message, NET.display());
}

TEST(AttemptLoopTest, CancelDuringTheWaitEndsWithoutAnotherAttempt) {
    CancellationToken token;
    auto start = std::chrono::steady_clock::now();
    // One "second" is an hour here: only the cancellation can end the wait.
    auto rt = std::move(Runtime::create(2, 2)).value();
    auto channel = ProgressChannel::make();
    ProgressSender tx = channel.first;
    ProgressReceiver rx = channel.second;
    int attempts = 0;
    RepaintHook hook([&] {
        if (rx.read().status.tag == DownloadStatus::Tag::Retrying) token.cancel();
    });
    AttemptFn attempt = [&]() -> asio::awaitable<AttemptOutcome> {
        ++attempts;
        co_return AttemptOutcome{fail(NET), 0};
    };
    auto r = rt->block_on(run_attempts(attempt, ProgressPublisher{tx, hook}, token, std::chrono::hours(1)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(attempts, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(AttemptLoopTest, WaitsTheDelaysItShowsOnTheClock) {
    // One "second" of delay is 20 ms here. Two fruitless failures, a breaker refusal, another
    // fruitless failure, then the last one: each gap between two attempts must last at least
    // the delay its notice shows (1, 2, 30 and 8 s), and not seconds more.
    constexpr auto SECOND = 20ms;
    auto rt = std::move(Runtime::create(2, 2)).value();
    auto channel = ProgressChannel::make();
    ProgressSender tx = channel.first;
    ProgressReceiver rx = channel.second;
    std::vector<std::uint64_t> shown;
    RepaintHook hook([&] {
        const auto s = rx.read();
        if (s.status.tag == DownloadStatus::Tag::Retrying) shown.push_back(s.status.delay_secs);
    });
    const std::vector<DownloadError> script = {NET, NET, DownloadError::circuit_open(), NET, NET};
    std::vector<std::chrono::steady_clock::time_point> started, ended;
    AttemptFn attempt = [&]() -> asio::awaitable<AttemptOutcome> {
        const std::size_t i = started.size();
        started.push_back(std::chrono::steady_clock::now());
        ended.push_back(std::chrono::steady_clock::now());
        co_return AttemptOutcome{fail(script.at(i)), 0};
    };
    auto r = rt->block_on(run_attempts(attempt, ProgressPublisher{tx, hook}, CancellationToken{}, SECOND));
    ASSERT_FALSE(r);
    ASSERT_EQ(started.size(), 5u);
    EXPECT_EQ(shown, (std::vector<std::uint64_t>{1, 2, 30, 8}));
    ASSERT_EQ(shown.size(), 4u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        const auto gap = started[i + 1] - ended[i];
        const auto delay = SECOND * static_cast<std::int64_t>(shown[i]);
        EXPECT_GE(gap, delay);
        EXPECT_LT(gap, delay + 5s);
    }
}

// With a mirror behind the one in use: failures the mirror cannot mend move on at once, others
// keep the usual back-off until the budget is spent, then move on; failures no attempt can mend
// still end the job. After a move the next mirror has the whole budget.
TEST(RetryDecisionTest, MovesOnToTheNextMirror) {
    struct Case {
        const char* name;
        DownloadError error;
        std::uint32_t fruitless_before;
        std::optional<bool> next_mirror;  // nullopt: the job ends
    };
    const std::vector<Case> cases = {
        {"refused", DownloadError::unreachable("error sending request for url (x)"), 0, true},
        {"404", DownloadError::network("HTTP status client error (404 Not Found) for url (x)", 404), 0, true},
        {"breaker open", DownloadError::circuit_open(), 0, true},
        {"503 retried here", DownloadError::network("HTTP status server error", 503), 0, false},
        {"broken body retried here", NET, 3, false},
        {"budget spent", NET, 4, true},
        {"429 waits here", DownloadError::network("HTTP status client error (429 Too Many Requests)", 429), 0, false},
        {"408 waits here", DownloadError::network("HTTP status client error (408 Request Timeout)", 408), 0, false},
        {"a page instead of the file", DownloadError::wrong_file("the server's file is 5300 bytes"), 0, true},
        {"disk error retried here", DownloadError::io("Input/output error"), 0, false},
        {"disk error with the budget spent ends", DownloadError::io("Input/output error"), 4, std::nullopt},
        {"digest mismatch ends", DownloadError::hash_mismatch("AB", "CD"), 0, std::nullopt},
        {"cancel ends", DownloadError::cancelled(), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        RetryDecision d;
        for (std::uint32_t i = 0; i < c.fruitless_before; ++i) ASSERT_TRUE(d.after_failure(NET, 0, true)) << c.name;
        const auto step = d.after_failure(c.error, 0, true);
        ASSERT_EQ(step.has_value(), c.next_mirror.has_value()) << c.name;
        if (!step) continue;
        EXPECT_EQ(step->next_mirror, *c.next_mirror) << c.name;
        if (step->next_mirror) {
            EXPECT_EQ(step->delay_secs, 0u) << c.name;
            // The next mirror starts with the whole budget: its first failure waits 1 s as attempt 1.
            const auto after = d.after_failure(NET, 0, true);
            ASSERT_TRUE(after) << c.name;
            EXPECT_EQ(after->shown_attempt, 1u) << c.name;
        }
    }
    // The last mirror keeps the usual policy for every kind.
    RetryDecision last;
    const auto refused = last.after_failure(DownloadError::unreachable("x"), 0, false);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->next_mirror);
    EXPECT_EQ(refused->delay_secs, 1u);
}

// A wait the server names with its answer replaces the back-off, up to a minute, whether or not
// the attempt made progress; without one the back-off stands.
TEST(RetryDecisionTest, HonoursRetryAfterUpToAMinute) {
    auto busy = [](std::optional<std::uint64_t> after) {
        return DownloadError::network("HTTP status client error (429 Too Many Requests)", 429, after);
    };
    struct Case {
        const char* name;
        std::optional<std::uint64_t> retry_after;
        std::uint64_t bytes_gained;
        std::uint64_t delay_secs;
    };
    const Case cases[] = {
        {"named wait", 7, 0, 7}, {"named wait after progress", 7, 1000, 7}, {"capped", 3600, 0, RETRY_AFTER_LIMIT_SECS},
        {"zero", 0, 0, 0},       {"none: back-off", std::nullopt, 0, 1},
    };
    for (const auto& c : cases) {
        RetryDecision d;
        const auto step = d.after_failure(busy(c.retry_after), c.bytes_gained, true);
        ASSERT_TRUE(step) << c.name;
        EXPECT_FALSE(step->next_mirror) << c.name;
        EXPECT_EQ(step->delay_secs, c.delay_secs) << c.name;
    }
    EXPECT_EQ(retry_after_secs(" 120 "), 120u);
    EXPECT_EQ(retry_after_secs("Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt);
    EXPECT_EQ(retry_after_secs(std::nullopt), std::nullopt);
}

// A server whose file changes under every attempt ends the job after SOURCE_CHANGE_LIMIT
// changes with its own message, even when each attempt fetched bytes before the change.
TEST(RetryDecisionTest, AFileThatKeepsChangingEndsTheJob) {
    RetryDecision d;
    const auto changed = DownloadError::source_changed("the file on the server has changed");
    for (std::uint32_t i = 1; i < RetryPolicy::SOURCE_CHANGE_LIMIT; ++i) ASSERT_TRUE(d.after_failure(changed, 0));
    EXPECT_FALSE(d.after_failure(changed, 0));
    EXPECT_EQ(d.ending_error(changed).display(), keeps_changing_error(RetryPolicy::SOURCE_CHANGE_LIMIT).display());
    EXPECT_TRUE(d.ending_error(changed).display().starts_with("The server's file keeps changing"));
    RetryDecision other;
    EXPECT_EQ(other.ending_error(NET).display(), NET.display());
}

// The loop moves through the mirrors without waiting and ends with the last one's error.
TEST(AttemptLoopTest, MirrorStepsMoveOnAndEndWithTheLastError) {
    auto rt = std::move(Runtime::create(2, 2)).value();
    auto channel = ProgressChannel::make();
    ProgressSender tx = channel.first;
    // The walk starts at the second mirror, as a run whose record names it does, and wraps round.
    auto mirrors = std::make_shared<MirrorCursor>(std::vector<std::string>{"http://a/f", "http://b/f", "http://c/f"});
    mirrors->start_at(1);
    std::vector<std::string> tried;
    int attempts = 0;
    AttemptFn attempt = [&]() -> asio::awaitable<AttemptOutcome> {
        ++attempts;
        tried.push_back(mirrors->uri());
        co_return AttemptOutcome{fail(DownloadError::unreachable("refused " + mirrors->uri())), 0};
    };
    // One "second" is an hour: only the last mirror may wait, and it is cancelled there.
    CancellationToken token;
    ProgressReceiver rx = channel.second;
    RepaintHook hook([&] {
        if (rx.read().status.tag == DownloadStatus::Tag::Retrying) token.cancel();
    });
    auto r = rt->block_on(run_attempts(attempt, ProgressPublisher{tx, hook}, token, std::chrono::hours(1), mirrors));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(tried, (std::vector<std::string>{"http://b/f", "http://c/f", "http://a/f"}));
    EXPECT_EQ(mirrors->left_because(1), "Network error: refused http://b/f");
    EXPECT_EQ(mirrors->left_because(2), "Network error: refused http://c/f");
    EXPECT_EQ(mirrors->left_because(0), "");
    EXPECT_FALSE(mirrors->has_next());
}

TEST(SleepOrCancelTest, TimerOrToken) {
    auto rt = std::move(Runtime::create(2, 2)).value();
    CancellationToken token;
    EXPECT_TRUE(rt->block_on(sleep_or_cancel(5ms, token)));
    token.cancel();
    auto r = rt->block_on(sleep_or_cancel(std::chrono::hours(1), token));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace velmora
