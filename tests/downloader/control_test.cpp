// The job's controls against real transfers: pause and resume without losing or repeating a
// byte, pausing while the stream is stalled, cancellation in every phase with the files each
// phase leaves, resuming in a later job, and a full disk (a small tmpfs where mounting is
// allowed, /dev/full everywhere).
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "downloader/plan/chunk_plan.hpp"
#include "downloader/workers/chunk_worker.hpp"
#include "downloader/parts/paths.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

class ControlTest : public EngineTest {
protected:
    // Every change of the ledger published at once: the chunk counters are what the parts hold.
    EngineSettings eager() {
        auto s = settings();
        s.write_interval = 0ms;
        s.snapshot_interval = 0ms;
        return s;
    }

    std::vector<std::uint64_t> part_lengths(const std::string& name, std::size_t count) const {
        std::vector<std::uint64_t> out;
        for (std::size_t i = 0; i < count; ++i) {
            std::error_code ec;
            auto n = fs::file_size(dir / (name + ".part" + std::to_string(i)), ec);
            out.push_back(ec ? 0 : n);
        }
        return out;
    }

    // The part lengths once every worker of a paused job has parked: a parked worker has written
    // out what it received and dropped its answer, so no answer is on its way any more; the
    // snapshot's counters are the parts' lengths from then on.
    std::vector<std::uint64_t> parked_part_lengths(Recorder& r, const std::string& name) {
        EXPECT_TRUE(server.wait_for_answers_in_progress(0, 30s)) << "the workers did not park after the pause";
        const auto lengths = part_lengths(name, r.job->snapshot().chunks.size());
        EXPECT_TRUE(r.wait_for([&](const auto& seen) {
            std::vector<std::uint64_t> shown;
            for (const auto& c : seen.back().chunks) shown.push_back(c.downloaded);
            return shown == lengths;
        })) << "the snapshot does not show the parts' lengths";
        return lengths;
    }

    // Pauses the job at the first snapshot in which every chunk has received bytes.
    static std::function<void(const ProgressSnapshot&, const DownloadJob&)> pause_once_all_chunks_flow(
        std::shared_ptr<std::atomic<bool>> paused) {
        return [paused](const ProgressSnapshot& s, const DownloadJob& job) {
            const bool all_flow =
                s.status == Tag::Downloading && !s.chunks.empty() &&
                std::all_of(s.chunks.begin(), s.chunks.end(), [](const ChunkTelemetry& c) { return c.downloaded > 0; });
            if (all_flow && !paused->exchange(true)) job.pause();
        };
    }

    std::vector<std::uint64_t> range_starts_from(std::string_view path, std::size_t skip) {
        std::vector<std::uint64_t> out;
        auto all = ranges_seen(path);
        for (std::size_t i = skip; i < all.size(); ++i) {
            out.push_back(std::stoull(all[i].substr(6, all[i].find('-') - 6)));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ControlTest, PauseAndResumeLoseAndRepeatNothing) {
    const std::string content = random_bytes(600000, 21);
    server.set_file("/p.bin", content, {.behaviour = {.body_bytes_per_second = 150000}});
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto r = start(record("p.bin", 0, std::nullopt), server.url("/p.bin"), false, pause_once_all_chunks_flow(paused),
                   eager());
    ASSERT_TRUE(r->wait_for([&](const auto&) { return paused->load(); }));
    EXPECT_TRUE(r->job->is_paused());
    const auto lengths = parked_part_lengths(*r, "p.bin");
    const std::size_t gets_before = ranges_seen("/p.bin").size();
    EXPECT_EQ(r->job->snapshot().status, Tag::Downloading);  // pausing publishes nothing

    r->job->resume();
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->job->snapshot().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "p.bin"), content);

    // Each request after the pause starts exactly where its part file had stopped.
    const auto plan = plan_chunks(content.size(), true);
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (lengths[i] < plan[i].size()) expected.push_back(plan[i].start + lengths[i]);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(range_starts_from("/p.bin", gets_before), expected);
}

TEST_F(ControlTest, CancelDuringTransferThenResumeInANewJob) {
    const std::string content = random_bytes(500000, 22);
    server.set_file("/c.bin", content, {.behaviour = {.body_bytes_per_second = 100000}});
    auto r = start(record("c.bin", 0, sha512_hex(content)), server.url("/c.bin"), false,
                   [](const ProgressSnapshot& s, const DownloadJob& job) {
                       if (s.status == Tag::Downloading && s.bytes_done > 0) job.cancel();
                   });
    ASSERT_TRUE(r->wait_final());
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Cancelled);
    EXPECT_EQ(last.message, "Download was cancelled");
    EXPECT_TRUE(last.chunks.empty());
    EXPECT_GT(last.bytes_done, 0u);
    EXPECT_EQ(last.bytes_total, content.size());
    EXPECT_EQ(last.speed, 0.0);
    EXPECT_EQ(last.eta_secs, 0.0);
    // The record and the parts stay for the next job; no final file.
    EXPECT_EQ(read_file(dir / "c.bin.download_info"),
              "file=c.bin\nstatus=InProgress\ntotal_bytes=" + std::to_string(content.size()) + "\n");
    EXPECT_FALSE(fs::exists(dir / "c.bin"));
    const auto lengths = part_lengths("c.bin", 5);  // a cancelled job writes nothing more

    server.set_file("/c.bin", content);  // fast now
    const std::size_t gets_before = ranges_seen("/c.bin").size();
    auto again = start(record("c.bin", 0, sha512_hex(content)), server.url("/c.bin"));
    ASSERT_TRUE(again->wait_final());
    EXPECT_EQ(again->job->snapshot().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "c.bin"), content);
    std::uint64_t on_disk = 0;
    for (auto n : lengths) on_disk += n;
    EXPECT_EQ(again->snapshots().front().bytes_done, on_disk);
    const auto plan = plan_chunks(content.size(), true);
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (lengths[i] < plan[i].size()) expected.push_back(plan[i].start + lengths[i]);
    }
    EXPECT_EQ(range_starts_from("/c.bin", gets_before), expected);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"c.bin"});
}

TEST_F(ControlTest, CancelWhilePausedEndsPromptly) {
    // The paused wait itself, parked first: the flag stays set, no resume comes and the next
    // look at the flag is an hour away, so only the token can end the wait.
    std::atomic<bool> flag{true};
    Notifier resume;
    CancellationToken token;
    asio::io_context context;
    std::optional<Result<void, DownloadError>> ended;
    auto paused_wait = [&]() -> asio::awaitable<void> {
        ended = co_await wait_while_paused(flag, resume, token, std::chrono::hours(1));
    };
    asio::co_spawn(context, paused_wait(), asio::detached);
    context.poll();
    ASSERT_FALSE(ended.has_value());
    token.cancel();
    context.restart();
    context.run_for(10s);  // returns as soon as the wait has ended
    ASSERT_TRUE(ended.has_value()) << "the paused wait did not end on the token";
    ASSERT_FALSE(*ended);
    EXPECT_TRUE(ended->error().is_cancelled());
    EXPECT_TRUE(flag.load());

    // The same through a job whose workers are parked: it ends Cancelled and keeps its parts.
    const std::string content = random_bytes(400000, 23);
    server.set_file("/w.bin", content, {.behaviour = {.body_bytes_per_second = 100000}});
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto r = start(record("w.bin", 0, std::nullopt), server.url("/w.bin"), false, pause_once_all_chunks_flow(paused),
                   eager());
    ASSERT_TRUE(r->wait_for([&](const auto&) { return paused->load(); }));
    const auto lengths = parked_part_lengths(*r, "w.bin");
    r->job->cancel();
    EXPECT_FALSE(r->job->is_paused());
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->job->snapshot().status, Tag::Cancelled);
    EXPECT_EQ(part_lengths("w.bin", 5), lengths);
}

TEST_F(ControlTest, PauseWhileTheStreamIsStalled) {
#ifdef _WIN32
    // The test knows a worker has parked when its answer's connection closes; WinHTTP keeps the
    // connection of an answer let go in the middle, so the server never sees that.
    GTEST_SKIP() << "WinHTTP keeps the connection of a dropped answer: parking cannot be seen";
#endif
    // Every range sends 1000 bytes, then nothing for as long as the server lives; the client
    // waits a minute for data. Only a worker that looks at the flag while it waits for data
    // can notice the pause and write out the 1000 bytes it holds.
    const std::string content = random_bytes(100000, 28);
    constexpr std::uint64_t STALL_AT = 1000;
    server.set_file("/st.bin", content,
                    {.behaviour = {.stall_in_body = std::chrono::hours(1),
                                   .stall_at_body_byte = STALL_AT,
                                   .end_stall_when_client_leaves = true},
                     .misbehave_times = 5});
    auto s = eager();
    s.client = patient_client();
    ASSERT_TRUE(s.client);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto r = start(
        record("st.bin", 0, sha512_hex(content)), server.url("/st.bin"), false,
        [paused](const ProgressSnapshot& snap, const DownloadJob& job) {
            if (snap.status == Tag::Downloading && snap.bytes_done == 5 * STALL_AT && !paused->exchange(true)) {
                job.pause();
            }
        },
        s);
    ASSERT_TRUE(r->wait_for([&](const auto&) { return paused->load(); })) << "the ranges never stalled";
    EXPECT_EQ(parked_part_lengths(*r, "st.bin"), std::vector<std::uint64_t>(5, STALL_AT));
    EXPECT_EQ(ranges_seen("/st.bin").size(), 5u);
    EXPECT_EQ(r->job->snapshot().status, Tag::Downloading);

    // Resumed: each range is asked for again from its 1001st byte, and served whole this time.
    r->job->resume();
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->job->snapshot().status, Tag::Done) << r->job->snapshot().message.value_or("");
    EXPECT_EQ(read_file(dir / "st.bin"), content);
    auto ranges = ranges_seen("/st.bin");
    ASSERT_EQ(ranges.size(), 10u);
    std::sort(ranges.begin() + 5, ranges.end());
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + 5, ranges.end()),
              (std::vector<std::string>{"bytes=1000-19999", "bytes=21000-39999", "bytes=41000-59999",
                                        "bytes=61000-79999", "bytes=81000-99999"}));
    for (const auto& snap : r->snapshots()) EXPECT_NE(snap.status.tag, Tag::Retrying);
}

TEST_F(ControlTest, CancelDuringTheRetryWait) {
    const std::string content = random_bytes(1000, 24);
    server.set_handler("/err.bin", [content](const test_support::RecordedRequest& q) {
        if (q.method == "HEAD") return test_support::file_response(q, content, {});
        return test_support::Response{.status = 503};
    });
    auto s = settings();
    s.retry_second = std::chrono::hours(1);  // only the cancellation can end the wait
    auto r = start(
        record("err.bin", 0, std::nullopt), server.url("/err.bin"), false,
        [](const ProgressSnapshot& snap, const DownloadJob& job) {
            if (snap.status.tag == Tag::Retrying) job.cancel();
        },
        s);
    ASSERT_TRUE(r->wait_final(10s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Cancelled);
    EXPECT_EQ(last.message, "Download was cancelled");
    EXPECT_EQ(ranges_seen("/err.bin").size(), 5u);  // one attempt only
    EXPECT_EQ(breaker.consecutive_failures(), 5u);  // every 503 was counted
}

TEST_F(ControlTest, CancelWhileFinishingKeepsTheFilesAndANewJobCompletes) {
    const std::string content = random_bytes(5 * 1048576, 25);
    server.set_file("/a.bin", content);
    auto r = start(record("a.bin", 0, sha512_hex(content)), server.url("/a.bin"), false,
                   [](const ProgressSnapshot& s, const DownloadJob& job) {
                       if (s.status.tag == Tag::Assembling) job.cancel();
                   });
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->job->snapshot().status, Tag::Cancelled);
    EXPECT_EQ(r->job->snapshot().message, "Download was cancelled");
    // Nothing has the final name; part 0 may already be the combined file's beginning.
    EXPECT_FALSE(fs::exists(dir / "a.bin"));
    EXPECT_TRUE(fs::exists(dir / "a.bin.part0") || fs::exists(dir / "a.bin.assembling"));
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(fs::exists(dir / ("a.bin.part" + std::to_string(i))));

    auto again = start(record("a.bin", 0, sha512_hex(content)), server.url("/a.bin"));
    ASSERT_TRUE(again->wait_final());
    EXPECT_EQ(again->snapshots().back().status, Tag::Done) << again->snapshots().back().message.value_or("");
    EXPECT_EQ(read_file(dir / "a.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"a.bin"});
}

// A small tmpfs over the save directory (only where mounting is allowed, normally as root).
// Fills the rest of the save directory's volume, so the next write there fails.
void fill_up(const fs::path& filler) {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(65536, 'f');
    for (int i = 0; i < 4096 && out.write(block.data(), static_cast<std::streamsize>(block.size())); ++i) {}
}

class FullDiskTest : public ControlTest {
protected:
    bool mount_small(std::uint64_t bytes) {
        disk_.emplace(dir, bytes);
        return disk_->mounted();
    }
    // Starts `name` from the server; something else takes the volume's room as soon as the job
    // first shows `when`.
    std::shared_ptr<Recorder> start_filling_at(const std::string& name, Tag when) {
        auto filled = std::make_shared<std::atomic<bool>>(false);
        return start(record(name, 0, std::nullopt), server.url("/" + name), false,
                     [filled, filler = dir / "filler", when](const ProgressSnapshot& s, const DownloadJob&) {
                         if (s.status == when && !filled->exchange(true)) fill_up(filler);
                     });
    }
    static bool retried_with(Recorder& r, const std::string& message) {
        const auto messages = retry_messages(r);
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    void TearDown() override {
        disk_.reset();
        ControlTest::TearDown();
    }
    std::optional<test_support::TmpfsMount> disk_;
};

// Without root: the part files are links to /dev/full, so every write into them fails.
TEST_F(ControlTest, PartWritesOnAFullDeviceFailWithAnIoError) {
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/full on Windows";
#endif
    const std::string content = random_bytes(1048576, 26);
    server.set_file("/big.bin", content);
    // A record of this very plan, so the links count as this download's (empty) parts.
    test_support::write_file(dir / "big.bin.download_info",
                             std::string_view("file=big.bin\nstatus=InProgress\ntotal_bytes=1048576\n"));
    for (int i = 0; i < 5; ++i) fs::create_symlink("/dev/full", dir / ("big.bin.part" + std::to_string(i)));
    auto r = start(record("big.bin", 0, std::nullopt), server.url("/big.bin"));
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Failed);
    EXPECT_EQ(last.message, "I/O error: " + std::system_category().message(ENOSPC));
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
}

TEST_F(FullDiskTest, TooLittleRoomFailsAtOnceNamingBothFigures) {
    if (!mount_small(256 * 1024)) GTEST_SKIP() << disk_->why();
    const std::string content = random_bytes(1048576, 26);
    server.set_file("/big.bin", content);
    auto r = start(record("big.bin", 0, std::nullopt), server.url("/big.bin"));
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Failed);
    // The rest of the file plus the combined copy of chunks 1..4.
    EXPECT_EQ(last.message.value_or("").rfind("Not enough free space in " + dir.string() + ": " +
                                                  std::to_string(1048576 + 1048576 - 209715) + " bytes needed, ",
                                              0),
              0u)
        << last.message.value_or("");
    for (const auto& s : r->snapshots()) EXPECT_NE(s.status.tag, Tag::Retrying);
    EXPECT_TRUE(ranges_seen("/big.bin").empty());
    // Only the record, so that parts kept from an earlier run stay resumable once there is room.
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"big.bin.download_info"});
}

TEST_F(FullDiskTest, PartWritesFailWithAnIoErrorThenTheRoomCheckEndsTheJob) {
    if (!mount_small(2 * 1024 * 1024)) GTEST_SKIP() << disk_->why();
    const std::string content = random_bytes(1048576, 26);
    server.set_file("/big.bin", content);
    // Something else takes the room once the first attempt has checked it.
    auto r = start_filling_at("big.bin", Tag::Downloading);
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Failed);
    EXPECT_EQ(last.message.value_or("").rfind("Not enough free space in ", 0), 0u) << last.message.value_or("");
    EXPECT_TRUE(retried_with(*r, "I/O error: " + std::system_category().message(ENOSPC)));
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
}

TEST_F(FullDiskTest, AssemblyFailsAndKeepsCompleteParts) {
    if (!mount_small(2 * 1024 * 1024)) GTEST_SKIP() << disk_->why();
    const std::string content = random_bytes(600000, 27);
    server.set_file("/asm.bin", content);
    auto r = start_filling_at("asm.bin", Tag::Assembling);
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Failed);
    // The assembly's failure is retried; the next attempt finds too little room and stops.
    EXPECT_EQ(last.message.value_or("").rfind("Not enough free space in ", 0), 0u) << last.message.value_or("");
    EXPECT_TRUE(retried_with(*r, "File assembly failed: " + std::system_category().message(ENOSPC)));
    const auto plan = plan_chunks(content.size(), true);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto part = dir / ("asm.bin.part" + std::to_string(i));
        ASSERT_TRUE(fs::exists(part));
        EXPECT_EQ(read_file(part), content.substr(plan[i].start, plan[i].size()));
    }
    EXPECT_FALSE(fs::exists(dir / "asm.bin"));
    EXPECT_EQ(ranges_seen("/asm.bin").size(), 5u);
}

}  // namespace
}  // namespace velmora::enginetest
