// The disk answering with an error where the engine measures a part or writes its resume record
// (through the failure hook of crash_injection): the attempt fails and is retried, and nothing
// already on disk is lost because a look at it failed.
#include <gtest/gtest.h>

#include <cerrno>

#include "crash_injection.hpp"
#include "downloader/workers/chunk_worker.hpp"
#include "downloader/parts/held_record.hpp"
#include "downloader/parts/part_preparation.hpp"
#include "downloader/retry/retry_decision.hpp"
#include "downloader/parts/paths.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

class DiskFailureTest : public EngineTest {
protected:
    void TearDown() override {
        disarm_failure();
        EngineTest::TearDown();
    }

    // Runs one chunk worker for bytes [0, size) of `path` into `part`.
    Result<void, DownloadError> run_worker(const std::string& path, const fs::path& part, std::uint64_t size) {
        return run_whole_chunk(*rt, *client, breaker, server.url(path), part, size);
    }
};

// stat() of the part fails once (EIO: a look that failed, not a missing file). The worker must
// not take the part for empty and start it over: it fails with Io before sending anything, the
// part as it was; the next run continues it from its real length.
TEST_F(DiskFailureTest, AWorkerNeverTruncatesAPartItCouldNotMeasure) {
    const std::string content = random_bytes(40000, 31);
    server.set_file("/w.bin", content);
    const fs::path part = dir / "w.bin.part0";
    write_file(part, content.substr(0, 15000));

    arm_failure(FailAt::Stat, "w.bin.part0", EIO, 1);
    auto failed = run_worker("/w.bin", part, content.size());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), DownloadError::Kind::Io) << failed.error().display();
    EXPECT_EQ(failures_pending(), 0);
    EXPECT_TRUE(read_file(part) == content.substr(0, 15000));
    EXPECT_TRUE(server.requests_for("/w.bin").empty());

    auto again = run_worker("/w.bin", part, content.size());
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_TRUE(read_file(part) == content);
    EXPECT_EQ(ranges_seen("/w.bin"), std::vector<std::string>{"bytes=15000-39999"});
}

// The preparation measures every part (and part 0 again when a combined file is there to be put
// back): one that cannot be measured fails the attempt (Io, which is retried) and nothing is
// deleted, renamed or rewritten; the next try keeps every byte.
TEST_F(DiskFailureTest, ThePreparationFailsRatherThanMisjudgeAPart) {
    const std::vector<std::uint64_t> chunks(5, 20);
    const std::string rec = resume_record_text({"p.bin", 100, "\"v1\""});
    struct Case {
        const char* name;
        std::vector<std::string> files;  // each holds 7 bytes 'a'
        const char* unmeasurable;
        std::vector<std::uint64_t> lengths;  // once it can be measured again
    };
    const Case cases[] = {
        {"a part",
         {"p.bin.part0", "p.bin.part1", "p.bin.part2", "p.bin.part3", "p.bin.part4"},
         "p.bin.part2",
         {7, 7, 7, 7, 7}},
        {"part 0 beside a combined file",
         {"p.bin.part0", "p.bin.part1", "p.bin.assembling"},
         "p.bin.part0",
         {7, 7, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "p.bin.download_info", rec);
        for (const auto& f : c.files) write_file(dir / f, std::string(7, 'a'));
        auto held = hold_resume_record(resume_record_path(dir, "p.bin"), "p.bin");
        ASSERT_TRUE(held.has_value());

        arm_failure(FailAt::Stat, c.unmeasurable, EACCES, 1);
        auto failed = prepare_part_files(
            {.layout = download_layout(dir, "p.bin"), .total = 100, .chunk_sizes = chunks, .validator = "\"v1\""},
            *held);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), DownloadError::Kind::Io) << failed.error().display();
        EXPECT_TRUE(may_retry(failed.error()));
        for (const auto& f : c.files) EXPECT_EQ(read_file(dir / f), std::string(7, 'a')) << f;
        EXPECT_EQ(read_file(dir / "p.bin.download_info"), rec);

        auto prepared = prepare_part_files(
            {.layout = download_layout(dir, "p.bin"), .total = 100, .chunk_sizes = chunks, .validator = "\"v1\""},
            *held);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
        EXPECT_EQ(prepared->lengths, c.lengths);
        held = fail(DownloadError::other("released"));
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    }
}

// Writing the new record fails (a full disk): the old record stays on disk whole, so a power cut
// now would still find it, and the job keeps its lock and its view of the record.
TEST_F(DiskFailureTest, AFailedRecordWriteLeavesTheOldRecord) {
    const auto path = resume_record_path(dir, "r.bin");
    const ResumeRecord old_record{"r.bin", 100, "\"v1\""};
    auto held = hold_resume_record(path, "r.bin");
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(held->store(old_record));

    arm_failure(FailAt::Pwrite, "r.bin.download_info", ENOSPC, 1);
    auto stored = held->store(ResumeRecord{"r.bin", 200, "\"v2\""});
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(failures_pending(), 0);
    EXPECT_EQ(read_file(path), resume_record_text(old_record));
    EXPECT_EQ(held->current, old_record);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"r.bin.download_info"});
    auto second = hold_resume_record(path, "r.bin");
    ASSERT_FALSE(second.has_value());
    EXPECT_FALSE(may_retry(second.error()));

    ASSERT_TRUE(held->store(std::nullopt));
    EXPECT_EQ(read_file(path), "");
}

}  // namespace
}  // namespace velmora::enginetest
