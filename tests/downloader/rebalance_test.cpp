// Ranges that rebalance while they run, end to end on loopback: a slow range is shared with the
// connections that finished, a stalled one is taken over, and the file verifies either way.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "downloader/parts/resume_state.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

class RebalanceTest : public EngineTest {
protected:
    // The answer to the range that starts at byte 0 misbehaves as `first`; every other answer is
    // sent at `rate` bytes a second.
    void serve(const std::string& path, const std::string& content, test_support::Behaviour first, std::uint64_t rate) {
        server.set_handler(path, [content, first, rate](const test_support::RecordedRequest& q) {
            test_support::FileOptions o;
            const auto range = q.header("Range").value_or("");
            if (range.starts_with("bytes=0-") && range != "bytes=0-0") {
                o.behaviour = first;
            } else if (range != "bytes=0-0") {
                o.behaviour.body_bytes_per_second = rate;
            }
            return test_support::file_response(q, content, o);
        });
    }

    // Every answer that starts below byte `below` is sent at `slow` bytes a second, whoever asks;
    // the others at `fast`.
    void serve_slow_below(const std::string& path, const std::string& content, std::uint64_t below,
                          std::uint64_t slow, std::uint64_t fast) {
        server.set_handler(path, [content, below, slow, fast](const test_support::RecordedRequest& q) {
            test_support::FileOptions o;
            const auto range = q.header("Range").value_or("");
            if (range.starts_with("bytes=") && range != "bytes=0-0") {
                const bool inside = std::stoull(range.substr(6, range.find('-') - 6)) < below;
                o.behaviour.body_bytes_per_second = inside ? slow : fast;
            }
            return test_support::file_response(q, content, o);
        });
    }

    // The stalled answers were let go of: none is left on its way. WinHTTP keeps the connection
    // of an answer dropped halfway, so the server cannot see it go there.
    void expect_stalled_answers_let_go() const {
#ifndef _WIN32
        EXPECT_TRUE(server.wait_for_answers_in_progress(0, 20s));
#endif
    }

    // The first byte of every ranged GET but the size probe's.
    std::vector<std::uint64_t> request_starts(std::string_view path) const {
        std::vector<std::uint64_t> out;
        for (const auto& r : ranges_seen(path)) {
            if (r == "bytes=0-0" || !r.starts_with("bytes=")) continue;
            out.push_back(std::stoull(r.substr(6, r.find('-') - 6)));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

constexpr std::uint64_t MiB = 1048576;

// 20 MiB in five ranges of 4 MiB: the range at byte 0 at an eighth of the others' rate. When the
// others finish it still has most of its range left; the free connections take the upper part
// of it (requests that start inside the first range), and the file verifies.
TEST_F(RebalanceTest, ASlowRangeIsShared) {
    const std::string content = random_bytes(20 * MiB, 26);
    serve("/uneven.bin", content, {.body_bytes_per_second = 256 * 1024}, 2 * MiB);
    auto r = start(record("uneven.bin", 0, sha512_hex(content)), server.url("/uneven.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "uneven.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"uneven.bin"});
    const auto starts = request_starts("/uneven.bin");
    const auto inside_first = std::count_if(starts.begin(), starts.end(), [](auto s) { return s > 0 && s < 4 * MiB; });
    EXPECT_GE(inside_first, 1) << "no free connection took part of the slow range";
    // The screen keeps five bars, the first one filling up whichever connection fetched it.
    const auto& last = r->snapshots();
    const auto downloading =
        std::find_if(last.rbegin(), last.rend(), [](const auto& s) { return s.status.tag == Tag::Downloading; });
    ASSERT_NE(downloading, last.rend());
    EXPECT_EQ(downloading->chunks.size(), 5u);
}

// The range at byte 0 stalls after 1 MiB (for longer than the whole test may take): the stalled
// answer is abandoned, a fresh request takes over the rest of it from the byte its part had
// reached (1 MiB, or a little less where the stall was seen before the last bytes came), and the
// file verifies.
TEST_F(RebalanceTest, AStalledRangeIsTakenOver) {
    const std::string content = random_bytes(20 * MiB, 27);
    serve("/stall.bin", content, {.stall_in_body = 90s, .stall_at_body_byte = MiB, .end_stall_when_client_leaves = true},
          4 * MiB);
    auto s = settings();
    s.client = patient_client();  // the stall is the engine's to notice, not the read timeout's
    ASSERT_TRUE(s.client);
    auto r = start(record("stall.bin", 0, sha512_hex(content)), server.url("/stall.bin"), false, {}, s);
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "stall.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"stall.bin"});
    const auto starts = request_starts("/stall.bin");
    EXPECT_NE(std::find_if(starts.begin(), starts.end(), [](auto b) { return b > MiB / 2 && b <= MiB; }), starts.end())
        << "the rest was not taken over where the part stopped";
    expect_stalled_answers_let_go();
    s.client->stop();
}

// The first answer to the range at byte 0 never sends its head: nothing of that range arrives, so
// nothing can be cut off it. Once a connection is free, its request is given up and the range
// starts again from its first byte on a free connection; the file verifies.
TEST_F(RebalanceTest, ARangeThatNeverAnsweredStartsAgain) {
    const std::string content = random_bytes(12 * MiB, 29);
    auto first_answers = std::make_shared<std::atomic<int>>(0);
    server.set_handler("/silent.bin", [content, first_answers](const test_support::RecordedRequest& q) {
        test_support::FileOptions o;
        const auto range = q.header("Range").value_or("");
        if (range.starts_with("bytes=0-") && range != "bytes=0-0" && first_answers->fetch_add(1) == 0) {
            o.behaviour.stall_before_head = 90s;
            o.behaviour.end_stall_when_client_leaves = true;
        } else if (range != "bytes=0-0") {
            o.behaviour.body_bytes_per_second = 4 * MiB;
        }
        return test_support::file_response(q, content, o);
    });
    auto s = settings();
    s.client = patient_client();
    ASSERT_TRUE(s.client);
    auto r = start(record("silent.bin", 0, sha512_hex(content)), server.url("/silent.bin"), false, {}, s);
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "silent.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"silent.bin"});
    EXPECT_EQ(first_answers->load(), 2);  // the given-up request and the one that took over
    expect_stalled_answers_let_go();
    s.client->stop();
}

// Every answer inside the first range is slow, whoever asks: the slow connection is given one
// fresh request, which is no faster, and then the range is shared when the others are done.
// Without the once-per-range bound it would be given up again every quarter second (some twenty
// requests inside the first range).
TEST_F(RebalanceTest, ARangeSlowForEveryRequestIsRenewedOnceThenShared) {
    const std::string content = random_bytes(10 * MiB, 30);  // first ranges of 2 MiB
    serve_slow_below("/slow.bin", content, 2 * MiB, 256 * 1024, 4 * MiB);
    auto r = start(record("slow.bin", 0, sha512_hex(content)), server.url("/slow.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "slow.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"slow.bin"});
    const auto starts = request_starts("/slow.bin");
    const auto inside_first = std::count_if(starts.begin(), starts.end(), [](auto s) { return s < 2 * MiB; });
    // The first request, its renewal, and the pieces of the split (each renewed at most once).
    EXPECT_GE(inside_first, 3);
    EXPECT_LE(inside_first, 12);
}

// A pause that comes once the fast ranges are done, while the slow one still runs: nothing new is
// asked for while paused (no split, no fresh request), and after the resume the slow range is
// shared and the file verifies.
TEST_F(RebalanceTest, APausedDownloadStartsNothing) {
    const std::string content = random_bytes(10 * MiB, 31);
    serve_slow_below("/paused.bin", content, 2 * MiB, 256 * 1024, 4 * MiB);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto r = start(record("paused.bin", 0, sha512_hex(content)), server.url("/paused.bin"), false,
                   [paused](const ProgressSnapshot& s, const DownloadJob& job) {
                       if (s.status != Tag::Downloading || s.chunks.size() != 5) return;
                       const bool others_done = std::all_of(s.chunks.begin() + 1, s.chunks.end(),
                                                            [](const ChunkTelemetry& c) { return c.complete; });
                       if (others_done && !paused->exchange(true)) job.pause();
                   });
    ASSERT_TRUE(r->wait_for([&](const auto&) { return paused->load(); }));
    ASSERT_TRUE(server.wait_for_answers_in_progress(0, 30s)) << "the workers did not park after the pause";
    const std::size_t asked = server.request_count();
    std::this_thread::sleep_for(1500ms);  // longer than a stall or a slow window takes to be seen
    EXPECT_EQ(server.request_count(), asked);
    r->job->resume();
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "paused.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"paused.bin"});
}

// A record that lists split ranges resumes them: each part continues its own range, only the
// bytes the parts lack are asked for, and the file is joined in byte order (the split ranges sit
// between the first ones). The five bars each show their first range with its split parts.
TEST_F(RebalanceTest, SplitRangesResumeFromTheRecord) {
    const std::string content = random_bytes(100000, 28);  // first ranges of 20000 bytes
    server.set_file("/split.bin", content);
    const std::vector<ChunkRange> ranges = {{0, 4999},      {20000, 39999}, {40000, 59999}, {60000, 79999},
                                            {80000, 89999}, {5000, 12999},  {13000, 19999}, {90000, 99999}};
    write_file(dir / "split.bin.download_info",
               resume_record_text({.file = "split.bin", .total = content.size(), .ranges = ranges}));
    write_file(dir / "split.bin.part0", content.substr(0, 5000));  // complete
    write_file(dir / "split.bin.part1", content.substr(20000, 100));
    write_file(dir / "split.bin.part5", content.substr(5000, 8000));  // complete
    write_file(dir / "split.bin.part6", content.substr(13000, 10));
    write_file(dir / "split.bin.part7", content.substr(90000, 9999));  // one byte short
    auto r = start(record("split.bin", 0, sha512_hex(content)), server.url("/split.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "split.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"split.bin"});
    auto seen = ranges_seen("/split.bin");
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"bytes=13010-19999", "bytes=20100-39999", "bytes=40000-59999",
                                              "bytes=60000-79999", "bytes=80000-89999", "bytes=99999-99999"}));
    const auto first = r->snapshots().front();
    ASSERT_EQ(first.chunks.size(), 5u);
    EXPECT_EQ(first.chunks[0].downloaded, 5000u + 8000 + 10);
    EXPECT_EQ(first.chunks[4].downloaded, 9999u);
    EXPECT_EQ(first.chunks[0].size, 20000u);
}

}  // namespace
}  // namespace velmora::enginetest
