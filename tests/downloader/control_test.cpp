// The job's controls against real transfers: pause and resume without losing or repeating a
// byte, cancellation in every phase with the files each phase leaves, resuming in a later job,
// and a full disk.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>

#include "downloader/chunk_plan.hpp"
#include "downloader/paths.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

class ControlTest : public EngineTest {
protected:
    // Part lengths, once they have stopped changing (bounded: at most ~6 s).
    std::vector<std::uint64_t> settled_part_lengths(const std::string& name, std::size_t count) {
        std::vector<std::uint64_t> last;
        for (int round = 0; round < 20; ++round) {
            std::vector<std::uint64_t> now;
            for (std::size_t i = 0; i < count; ++i) {
                std::error_code ec;
                auto n = fs::file_size(dir / (name + ".part" + std::to_string(i)), ec);
                now.push_back(ec ? 0 : n);
            }
            if (now == last) return now;
            last = now;
            std::this_thread::sleep_for(300ms);  // quiet period: nothing may grow during it
        }
        ADD_FAILURE() << "part files kept growing while paused";
        return last;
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
    auto r = start(record("p.bin", 0, std::nullopt), server.url("/p.bin"), false,
                   [paused](const ProgressSnapshot& s, const DownloadJob& job) {
                       if (s.status == Tag::Downloading && s.bytes_done > 0 && !paused->exchange(true)) job.pause();
                   });
    ASSERT_TRUE(r->wait_for([&](const auto&) { return paused->load(); }));
    EXPECT_TRUE(r->job->is_paused());
    const auto lengths = settled_part_lengths("p.bin", 5);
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
    const auto lengths = settled_part_lengths("c.bin", 5);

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
    const std::string content = random_bytes(400000, 23);
    server.set_file("/w.bin", content, {.behaviour = {.body_bytes_per_second = 100000}});
    auto r = start(record("w.bin", 0, std::nullopt), server.url("/w.bin"), false,
                   [](const ProgressSnapshot& s, const DownloadJob& job) {
                       if (s.status == Tag::Downloading && s.bytes_done > 0) job.pause();
                   });
    ASSERT_TRUE(r->wait_for([&](const auto&) { return r->job->is_paused(); }));
    settled_part_lengths("w.bin", 5);
    r->job->cancel();
    EXPECT_FALSE(r->job->is_paused());
    ASSERT_TRUE(r->wait_final(5s));
    EXPECT_EQ(r->job->snapshot().status, Tag::Cancelled);
    EXPECT_TRUE(fs::exists(dir / "w.bin.part0"));
}

TEST_F(ControlTest, CancelDuringTheRetryWait) {
    const std::string content = random_bytes(1000, 24);
    server.set_handler("/err.bin", [content](const testing::RecordedRequest& q) {
        if (q.method == "HEAD") return testing::file_response(q, content, {});
        return testing::Response{.status = 503};
    });
    auto s = settings();
    s.retry_second = std::chrono::hours(1);  // only the cancellation can end the wait
    auto r = start(record("err.bin", 0, std::nullopt), server.url("/err.bin"), false,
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

TEST_F(ControlTest, CancelDuringAssemblyAndHashingLeavesTheirFiles) {
    const std::string content = random_bytes(300000, 25);
    server.set_file("/a.bin", content);
    for (Tag phase : {Tag::Assembling, Tag::Verifying}) {
        auto r = start(record("a.bin", 0, sha512_hex(content)), server.url("/a.bin"), false,
                       [phase](const ProgressSnapshot& s, const DownloadJob& job) {
                           if (s.status.tag == phase) job.cancel();
                       });
        ASSERT_TRUE(r->wait_final());
        EXPECT_EQ(r->job->snapshot().status, Tag::Cancelled);
        EXPECT_EQ(r->job->snapshot().message, "Download was cancelled");
        if (phase == Tag::Assembling) {
            EXPECT_FALSE(fs::exists(dir / "a.bin"));
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(dir / ("a.bin.part" + std::to_string(i))));
        } else {
            EXPECT_EQ(files_in_dir(), std::set<std::string>{"a.bin"});
            EXPECT_EQ(read_file(dir / "a.bin"), content);
        }
    }
}

// A small tmpfs over the save directory; skipped where mounting is not allowed.
class FullDiskTest : public ControlTest {
protected:
    bool mount_small(const char* size) {
#if defined(__linux__)
        const std::string opts = std::string("size=") + size;
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
        mounted_ = true;
        return true;
#else
        static_cast<void>(size);
        errno = ENOSYS;  // no tmpfs to mount here
        return false;
#endif
    }
    void TearDown() override {
#if defined(__linux__)
        if (mounted_) ::umount2(dir.c_str(), MNT_DETACH);
#endif
        ControlTest::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(FullDiskTest, PartWritesFailWithAnIoError) {
    if (!mount_small("256k")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    const std::string content = random_bytes(1048576, 26);
    server.set_file("/big.bin", content);
    auto r = start(record("big.bin", 0, std::nullopt), server.url("/big.bin"));
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Failed);
    EXPECT_EQ(last.message, "I/O error: " + std::system_category().message(ENOSPC));
    EXPECT_TRUE(fs::exists(dir / "big.bin.part0"));
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
}

TEST_F(FullDiskTest, AssemblyFailsAndKeepsCompleteParts) {
    if (!mount_small("1m")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    const std::string content = random_bytes(600000, 27);
    server.set_file("/asm.bin", content);
    auto r = start(record("asm.bin", 0, std::nullopt), server.url("/asm.bin"));
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Failed);
    EXPECT_EQ(last.message, "File assembly failed: " + std::system_category().message(ENOSPC));
    const auto plan = plan_chunks(content.size(), true);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto part = dir / ("asm.bin.part" + std::to_string(i));
        ASSERT_TRUE(fs::exists(part));
        EXPECT_EQ(read_file(part), content.substr(plan[i].start, plan[i].size()));
    }
    EXPECT_FALSE(fs::exists(dir / "asm.bin"));
    EXPECT_EQ(ranges_seen("/asm.bin").size(), 5u);  // later attempts found the parts complete
}

}  // namespace
}  // namespace velmora::enginetest
