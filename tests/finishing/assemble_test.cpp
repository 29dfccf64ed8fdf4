// Chunk assembly: order, limits per chunk, removal of the parts, the temporary file, progress
// counts and snapshots, and every way it can stop early (missing or short part, cancellation,
// full disk).
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "downloader/assemble/assemble.hpp"
#include "downloader/paths.hpp"
#include "snapshot_log.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using testing::pattern;
using testing::read_file;
using testing::SnapshotLog;
using testing::TempDir;
using testing::TmpfsMount;
using testing::write_file;

constexpr std::uint64_t MiB = 1024 * 1024;

// A save directory holding the part files of one plan.
struct Plan {
    std::filesystem::path dir;
    std::string name = "Setup.exe";
    // Runs parallel to parts: sizes[i] is the number of bytes that parts[i] contributes, even if
    // the file on disk is longer.
    std::vector<std::uint64_t> sizes;
    std::vector<std::filesystem::path> parts;
    std::vector<char> expected;  // the file the parts should combine into

    // Writes the part files at once, so the folder must already exist. The body uses the members,
    // since both parameters have been moved from.
    Plan(std::filesystem::path d, std::vector<std::uint64_t> chunk_sizes)
        : dir(std::move(d)), sizes(std::move(chunk_sizes)) {
        parts = part_file_paths(dir, name, sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // The index seeds the pattern, so that parts of equal size are meant to differ and a
            // wrong order shows in the combined file.
            const auto bytes = pattern(sizes[i], static_cast<unsigned>(i));
            write_file(parts[i], bytes);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        // The resume record sits at the very path the assembly uses as its temporary file, so each
        // test begins with a target that already has content, none of which may end up in the
        // output. The result is dropped on purpose.
        static_cast<void>(write_resume_record(target(), name, total()));
    }
    std::filesystem::path target() const { return resume_record_path(dir, name); }
    std::filesystem::path output() const { return final_file_path(dir, name); }
    // The 64-bit start value sets the type of the sum; a plain 0 would add up in int.
    std::uint64_t total() const { return std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}); }
    std::vector<std::uint64_t> part_lengths() const { return measure_parts(parts); }
};

struct Counts {
    // Running totals of bytes copied, in the order they were reported.
    std::vector<std::uint64_t> seen;
    AssemblyCountSink sink() {
        return [this](std::uint64_t n) { seen.push_back(n); };
    }
};

class Assembly : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = Runtime::create(2, 2);
        ASSERT_TRUE(rt.has_value());
        runtime_ = std::move(rt.value());
    }

    // Goes through the asynchronous side, which publishes snapshots and turns errors into
    // DownloadError. Tests that need the raw counts or the I/O error call assemble_parts directly.
    Result<void, DownloadError> run(const Plan& plan, SnapshotLog& log, CancellationToken token = {}) {
        return runtime_->block_on(run_assembly(runtime_->handle(), plan.target(), plan.parts, plan.sizes,
                                               plan.output(), token, log.sender(), log.hook()));
    }

    TempDir dir_;
    std::unique_ptr<Runtime> runtime_;
};

TEST_F(Assembly, CombinesInOrderRemovesPartsAndReplacesTheOutput) {
    // The odd sizes put the chunk borders off the MiB grid. The total is 4 * (MiB + 3) + MiB + 7,
    // or 5 MiB + 19 bytes.
    Plan plan(dir_.path(), {MiB + 3, MiB + 3, MiB + 3, MiB + 3, MiB + 7});
    // Longer than the new file, so a tail left over from the old one would show in the comparison.
    write_file(plan.output(), std::string(10 * MiB, 'o'));  // an older download of the same name
    // A part left by an earlier plan with more chunks is not this plan's business.
    const auto stray = part_file_path(plan.dir, plan.name, 5);
    write_file(stray, std::string("stray"));

    Counts counts;
    const auto r = assemble_parts(plan.target(), plan.parts, plan.sizes, plan.output(), CancellationToken{},
                                  counts.sink());
    ASSERT_TRUE(r.has_value()) << r.error().text;

    EXPECT_EQ(read_file(plan.output()), plan.expected);
    EXPECT_FALSE(std::filesystem::exists(plan.target()));
    for (const auto& p : plan.parts) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    EXPECT_TRUE(std::filesystem::exists(stray));
    // 5 MiB + 19 bytes in 1 MiB steps: reports when 2 MiB and 4 MiB are passed, then the total.
    ASSERT_EQ(counts.seen.size(), 3u);
    // A range and not an exact value, because the few odd bytes of each part can carry the count a
    // little past 2 MiB. The next report is due 2 MiB after this one, not at a fixed multiple.
    EXPECT_GE(counts.seen[0], 2 * MiB);
    EXPECT_LT(counts.seen[0], 3 * MiB);
    EXPECT_GE(counts.seen[1], counts.seen[0] + 2 * MiB);
    EXPECT_EQ(counts.seen[2], plan.total());
}

TEST_F(Assembly, ReportsOnlyTheFinalCountBelowTheReportStep) {
    // 1.5 MiB never reaches the 2 MiB step, so the only report is the one made at the end.
    Plan plan(dir_.path(), {3 * MiB / 2});
    Counts counts;
    ASSERT_TRUE(assemble_parts(plan.target(), plan.parts, plan.sizes, plan.output(), CancellationToken{},
                               counts.sink())
                    .has_value());
    EXPECT_EQ(counts.seen, std::vector<std::uint64_t>{3 * MiB / 2});
    EXPECT_EQ(read_file(plan.output()), plan.expected);
    EXPECT_FALSE(std::filesystem::exists(plan.target()));
}

TEST_F(Assembly, PartLongerThanItsChunkContributesOnlyTheChunk) {
    Plan plan(dir_.path(), {1000, MiB + 5, 999});
    // Part 1 was left by a plan with larger chunks: its tail must not end up in the file.
    auto longer = pattern(MiB + 5, 1);
    longer.resize(3 * MiB, 'z');
    // The first MiB + 5 bytes are the same pattern the plan wrote, followed by z up to 3 MiB. The
    // plan's expected content therefore still holds, and any z in the output is a byte too many.
    write_file(plan.parts[1], longer);

    SnapshotLog log;
    const auto r = run(plan, log);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(read_file(plan.output()), plan.expected);
    // 1000 + 1048581 + 999 = 1050580 bytes, although the part files together hold more than 3 MiB.
    EXPECT_EQ(std::filesystem::file_size(plan.output()), plan.total());
    ASSERT_FALSE(log.seen().empty());
    EXPECT_EQ(log.seen().back().bytes_total, plan.total());
}

TEST_F(Assembly, ShortOrMissingPartFailsAndKeepsEveryPart) {
    struct Case {
        const char* name;
        std::function<void(const Plan&)> damage;
        std::string reason;  // what follows "File assembly failed: "
    };
    const std::vector<Case> cases = {
        {"short", [](const Plan& p) { std::filesystem::resize_file(p.parts[1], 500); },
         "part file Setup.exe.part1 holds 500 of its 4000 bytes"},
        {"missing", [](const Plan& p) { std::filesystem::remove(p.parts[2]); }, testing::missing_file_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, hiding nothing from the last one: a damaged part or leftover
        // target cannot affect the next.
        TempDir dir;
        Plan plan(dir.path(), {3000, 4000, 5000});
        write_file(plan.output(), std::string("previous"));
        c.damage(plan);
        // Measured after the damage, so the check below compares with the damaged state: a failed
        // assembly neither removes nor changes a part, the good ones included.
        const auto before = plan.part_lengths();

        SnapshotLog log;
        const auto r = run(plan, log);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), DownloadError::Kind::AssemblyFailed);
        EXPECT_EQ(r.error().display(), "File assembly failed: " + c.reason);
        EXPECT_EQ(plan.part_lengths(), before);
        // The earlier output is still whole, which means a failed assembly has not begun to
        // replace it.
        const auto out = read_file(plan.output());
        EXPECT_EQ(std::string(out.begin(), out.end()), "previous");
        for (const auto& s : log.seen()) EXPECT_LE(s.bytes_done, s.bytes_total);
    }
}

TEST_F(Assembly, CancellationStopsBetweenReadsAndLeavesThePartsInPlace) {
    Plan plan(dir_.path(), {3 * MiB, 3 * MiB});
    CancellationToken token;
    Counts counts;
    const auto r = assemble_parts(plan.target(), plan.parts, plan.sizes, plan.output(), token,
                                  [&](std::uint64_t n) {
                                      counts.seen.push_back(n);
                                      token.cancel();  // at the first report, 2 MiB in
                                  });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(r.error().text, "cancelled");
    // Both the parts and the reads are whole MiB here, so the report falls on exactly 2 MiB. A
    // cancelled run does not add the closing total.
    EXPECT_EQ(counts.seen, std::vector<std::uint64_t>{2 * MiB});
    // The exact length also shows that the resume record's text was replaced and not written
    // after.
    EXPECT_EQ(std::filesystem::file_size(plan.target()), 2 * MiB);  // as far as the copy had come
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
    EXPECT_FALSE(std::filesystem::exists(plan.output()));

    // Through the asynchronous side the same stop is the Cancelled kind.
    SnapshotLog log;
    CancellationToken cancelled;
    cancelled.cancel();
    // This run starts with the token already cancelled and the 2 MiB target of the first attempt
    // still in place.
    const auto rr = run(plan, log, cancelled);
    ASSERT_FALSE(rr.has_value());
    EXPECT_EQ(rr.error().kind(), DownloadError::Kind::Cancelled);
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
    EXPECT_FALSE(std::filesystem::exists(plan.output()));
}

TEST_F(Assembly, SnapshotsClimbToTheTotalAndNeverPassIt) {
    Plan plan(dir_.path(), {MiB, MiB, MiB, MiB, MiB});
    SnapshotLog log;
    const auto r = run(plan, log);
    ASSERT_TRUE(r.has_value()) << r.error().display();

    const auto seen = log.seen();
    ASSERT_GE(seen.size(), 2u);  // at least one count and the final total
    std::uint64_t previous = 0;
    for (const auto& s : seen) {
        EXPECT_EQ(s.status, DownloadStatus::Tag::Assembling);
        EXPECT_EQ(s.bytes_total, 5 * MiB);
        EXPECT_LE(s.bytes_done, s.bytes_total);
        // Equal neighbours are allowed, so a total published twice is no error; only a step back
        // is.
        EXPECT_GE(s.bytes_done, previous);
        EXPECT_TRUE(s.chunks.empty());
        EXPECT_FALSE(s.message.has_value());
        // Speed stays zero in this phase, unlike in Verifying, where the same field carries a
        // percentage.
        EXPECT_EQ(s.speed, 0.0);
        EXPECT_EQ(s.eta_secs, 0.0);
        previous = s.bytes_done;
    }
    EXPECT_EQ(seen.back().bytes_done, 5 * MiB);
    EXPECT_EQ(read_file(plan.output()), plan.expected);
}

TEST_F(Assembly, TargetThatCannotBeCreatedFailsWithThePartsUntouched) {
    Plan plan(dir_.path(), {100, 200});
    const std::vector<std::filesystem::path> parts = plan.parts;
    Counts counts;
    // The folder of the target does not exist, so creating the temporary file fails before any
    // byte is copied, and no count is reported.
    const auto r = assemble_parts(dir_ / "no-such-dir" / "x.download_info", parts, plan.sizes, plan.output(),
                                  CancellationToken{}, counts.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, testing::missing_folder_text());
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
    EXPECT_TRUE(counts.seen.empty());
}

TEST_F(Assembly, FullDiskFailsWithTheSystemTextAndKeepsTheParts) {
    // A small file system of its own makes the disk run full without filling the real one. Where
    // the mount cannot be made, the test is skipped with the reason.
    TmpfsMount disk(4 * MiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    Plan plan(disk.path(), {MiB, MiB, MiB});  // parts fill 3 of 4 MiB; the copy cannot fit

    SnapshotLog log;
    const auto r = run(plan, log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "File assembly failed: No space left on device");
    // The copy needs 3 MiB where at most 1 MiB is free. Parts are not deleted to make room: all
    // three keep their full length.
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
    EXPECT_FALSE(std::filesystem::exists(plan.output()));
}

TEST_F(Assembly, OutputOnAnotherVolumeIsCopiedThenTheTemporaryIsDeleted) {
    // Large enough for the parts and the temporary file side by side: twice 3 MiB + 1 byte, so
    // space is not what is tested here.
    TmpfsMount other(16 * MiB);
    if (!other.mounted()) GTEST_SKIP() << other.why();
    // Parts and temporary on one file system, output on another: the rename cannot work, and
    // reading the parts across file systems also takes the copy path through the buffer.
    Plan plan(other.path(), {MiB + 1, 2 * MiB});
    const auto output = dir_ / "Setup.exe";
    Counts counts;
    const auto r = assemble_parts(plan.target(), plan.parts, plan.sizes, output, CancellationToken{},
                                  counts.sink());
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(output), plan.expected);
    EXPECT_FALSE(std::filesystem::exists(plan.target()));
    for (const auto& p : plan.parts) EXPECT_FALSE(std::filesystem::exists(p));

    // Target on the regular disk, parts on the tmpfs: copying from one file system into another.
    Plan again(other.path(), {MiB, 7});
    const auto target = dir_ / "Setup.exe.download_info";
    // The output of the first round, 3 MiB + 1 bytes, is still there and longer than the new MiB +
    // 7, so this also checks that it is fully replaced.
    ASSERT_TRUE(assemble_parts(target, again.parts, again.sizes, output, CancellationToken{}, counts.sink())
                    .has_value());
    EXPECT_EQ(read_file(output), again.expected);
}

TEST_F(Assembly, MismatchedPlanIsRefused) {
    Plan plan(dir_.path(), {10, 10});
    Counts counts;
    // Two parts but one size. The call has to end in an ordinary error, not look like a
    // cancellation, and must leave both parts alone.
    const auto r = assemble_parts(plan.target(), plan.parts, {10}, plan.output(), CancellationToken{},
                                  counts.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().is_interrupted());
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
}

}  // namespace
}  // namespace velmora
