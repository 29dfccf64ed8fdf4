// The one-pass finishing step: order and limits per chunk, the temporary name until the file is
// verified, what a mismatch leaves, hashing that continues from what was hashed while
// downloading, the snapshots, and every way it can stop early (missing or short part,
// cancellation, full disk). Also hashing while downloading on its own.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "digest/hasher.hpp"
#include "downloader/finish/background_writeback.hpp"
#include "downloader/finish/finish_download.hpp"
#include "downloader/finish/uncached_appender.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/finish/prefix_hasher.hpp"
#include "engine_fixture.hpp"
#include "snapshot_log.hpp"
#include "temp_dir.hpp"

#if defined(__linux__)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "crash_injection.hpp"
#endif

namespace velmora {
namespace {

using test_support::pattern;
using test_support::read_bytes;
using test_support::read_file;
using test_support::SnapshotLog;
using test_support::TempDir;
using test_support::TmpfsMount;
using test_support::write_file;
using Tag = DownloadStatus::Tag;

constexpr std::uint64_t MiB = 1024 * 1024;

std::string sha512_hex(const std::vector<char>& data, std::size_t len) {
    auto hasher = make_hasher(DigestAlgorithm::Sha512);
    hasher->update(reinterpret_cast<const std::byte*>(data.data()), len);
    return hasher->finish_hex().value();
}
std::string sha512_hex(const std::vector<char>& data) { return sha512_hex(data, data.size()); }

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string text_of(const std::filesystem::path& p) {
    const auto bytes = read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// A save directory holding the complete part files of one plan, and its record.
struct Plan {
    std::filesystem::path dir;
    std::string name = "Setup.exe";
    std::vector<std::uint64_t> sizes;
    std::vector<std::filesystem::path> parts;
    std::vector<char> expected;  // the file the parts should combine into

    Plan(std::filesystem::path d, std::vector<std::uint64_t> chunk_sizes)
        : dir(std::move(d)), sizes(std::move(chunk_sizes)) {
        parts = part_file_paths(dir, name, sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto bytes = pattern(sizes[i], static_cast<unsigned>(i));
            write_file(parts[i], bytes);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        write_file(record(), std::string("file=Setup.exe\nstatus=InProgress\ntotal_bytes=1\n"));
    }
    std::filesystem::path record() const { return resume_record_path(dir, name); }
    std::filesystem::path assembling() const { return assembling_file_path(dir, name); }
    std::filesystem::path output() const { return final_file_path(dir, name); }
    std::uint64_t total() const { return std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}); }
    std::vector<std::uint64_t> part_lengths() const { return measure_parts(parts); }
    FinishPlan finish_plan(std::optional<std::string> sha512) const {
        FinishPlan p{.layout = download_layout(dir, name), .parts = parts, .chunk_sizes = sizes};
        if (sha512) p.digest = DigestCheck{DigestAlgorithm::Sha512, *sha512};
        return p;
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
};

#if defined(__linux__)
bool takes_uncached_writes(const std::filesystem::path& dir) {
    const auto probe = dir / "uncached-probe";
    write_file(probe, std::string());
    const bool takes = File::open_append_uncached(probe).has_value();
    std::filesystem::remove(probe);
    return takes;
}

// A scratch folder whose file system takes uncached writes: the temporary folder, else (it is a
// tmpfs, say, which refuses them) a folder under the build tree. usable() is false, with why(),
// when neither does: tests of the uncached path must then skip saying so, never pass on the
// cached path unnoticed.
class UncachedDir {
public:
    UncachedDir() {
        if (takes_uncached_writes(temp_.path())) {
            path_ = temp_.path();
            return;
        }
        static std::atomic<unsigned> serial{0};
        own_ = std::filesystem::path(VELMORA_TEST_BUILD_DIR) /
               ("uncached-scratch-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        std::filesystem::create_directories(own_);
        if (takes_uncached_writes(own_)) {
            path_ = own_;
            std::cout << "[ note     ] " << temp_.path() << " takes no uncached writes; using " << own_ << "\n";
            return;
        }
        why_ = "neither " + temp_.path().string() + " nor " + own_.string() + " takes uncached (O_DIRECT) writes";
    }
    ~UncachedDir() {
        std::error_code ec;
        if (!own_.empty()) std::filesystem::remove_all(own_, ec);
    }
    UncachedDir(const UncachedDir&) = delete;
    UncachedDir& operator=(const UncachedDir&) = delete;
    bool usable() const { return !path_.empty(); }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return path_; }

private:
    TempDir temp_;
    std::filesystem::path own_;
    std::filesystem::path path_;
    std::string why_;
};

// How the system answers the uncached writes: every one taken; the third and all later refused
// (the rest, and what waits in the block, go through the cache); the second taken only in part
// (the rest of its block follows); the second taken in part and the third refused (the device
// holds part of a block when the cache takes over).
struct UncachedFaults {
    const char* name;
    unsigned refuse_from;  // 0: none refused
    unsigned shorten;      // 0: none shortened
};
const std::vector<UncachedFaults> UNCACHED_FAULTS = {
    {"every uncached write taken", 0, 0},
    {"third uncached write refused", 3, 0},
    {"second uncached write short", 0, 2},
    {"second short, third refused", 3, 2},
};

void arm(const UncachedFaults& f) {
    enginetest::fail_uncached_writes_from(f.refuse_from);
    if (f.shorten != 0) enginetest::shorten_uncached_write(f.shorten, UNCACHED_ALIGNMENT);
}

// Whether the appender must have left the uncached path, judged from the writes it made.
bool must_have_fallen_back(const UncachedFaults& f) {
    return f.refuse_from != 0 && enginetest::uncached_writes_seen() >= f.refuse_from;
}
#endif

class Finishing : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = Runtime::create(2, 2);
        ASSERT_TRUE(rt.has_value());
        runtime_ = std::move(rt.value());
    }

    Result<void, DownloadError> run(const Plan& plan, std::optional<std::string> sha512, SnapshotLog& log,
                                    CancellationToken token = {}, HashedPrefix prefix = {}) {
        return run_plan(plan.finish_plan(std::move(sha512)), log, std::move(token), std::move(prefix));
    }
    Result<void, DownloadError> run_plan(FinishPlan plan, SnapshotLog& log, CancellationToken token = {},
                                         HashedPrefix prefix = {}) {
        return runtime_->block_on(
            run_finishing(runtime_->handle(), std::move(plan), std::move(prefix), token, log.publisher()));
    }

    TempDir dir_;
    std::unique_ptr<Runtime> runtime_;
};

TEST_F(Finishing, CombinesInOrderReplacesTheOutputAndLeavesOnlyIt) {
    for (bool with_digest : {true, false}) {
        SCOPED_TRACE(with_digest ? "with a digest" : "without a digest");
        TempDir dir;
        Plan plan(dir.path(), {MiB + 3, MiB + 3, MiB + 3, MiB + 3, MiB + 7});
        write_file(plan.output(), std::string(10 * MiB, 'o'));  // an older download of the same name
        // A part left by an earlier plan with more chunks is not this plan's business.
        const auto stray = part_file_path(plan.dir, plan.name, 5);
        write_file(stray, std::string("stray"));

        SnapshotLog log;
        const auto r = run(plan, with_digest ? std::optional(sha512_hex(plan.expected)) : std::nullopt, log);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(read_bytes(plan.output()), plan.expected);
        EXPECT_EQ(plan.files(), (std::set<std::string>{"Setup.exe", "Setup.exe.part5"}));
        // Without a digest there is nothing to verify: Assembling only. (With one, Verifying
        // shows only when hashing still has bytes left once the copy is done.)
        if (!with_digest) {
            for (const auto& s : log.seen()) EXPECT_EQ(s.status, Tag::Assembling);
        }
    }
}

TEST_F(Finishing, SnapshotsGoAssemblingThenVerifyingAndNeverPassTheTotal) {
    Plan plan(dir_.path(), {3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB, 3 * MiB});
    SnapshotLog log;
    const auto r = run(plan, sha512_hex(plan.expected), log);
    ASSERT_TRUE(r.has_value()) << r.error().display();

    const auto seen = log.seen();
    ASSERT_GE(seen.size(), 3u);
    // Chunk 0 counts as combined from the start: it is renamed, never copied.
    EXPECT_EQ(seen.front().status, Tag::Assembling);
    EXPECT_EQ(seen.front().bytes_done, 3 * MiB);
    std::uint64_t previous_bytes = 0;
    double previous_percent = 0;
    bool left_assembling = false;
    for (const auto& s : seen) {
        EXPECT_EQ(s.bytes_total, plan.total());
        EXPECT_LE(s.bytes_done, s.bytes_total);
        EXPECT_TRUE(s.chunks.empty());
        EXPECT_FALSE(s.message.has_value());
        EXPECT_EQ(s.eta_secs, 0.0);
        if (s.status == Tag::Assembling) {
            EXPECT_FALSE(left_assembling) << "Assembling after Verifying";
            EXPECT_GE(s.bytes_done, previous_bytes);
            EXPECT_EQ(s.speed, 0.0);
            previous_bytes = s.bytes_done;
        } else {
            ASSERT_EQ(s.status, Tag::Verifying);
            if (!left_assembling) {
                EXPECT_EQ(previous_bytes, plan.total());  // all combined first
            }
            left_assembling = true;
            EXPECT_EQ(s.bytes_done, plan.total());
            EXPECT_GE(s.speed, previous_percent);  // the share of what was left, in percent
            EXPECT_LE(s.speed, 100.0);
            previous_percent = s.speed;
        }
    }
    EXPECT_EQ(read_bytes(plan.output()), plan.expected);
}

TEST_F(Finishing, TheCombinedFileIsVerifiedUnderItsTemporaryName) {
    Plan plan(dir_.path(), {2 * MiB, 2 * MiB, 2 * MiB});
    write_file(plan.output(), std::string("previous"));
    SnapshotLog log;
    // Whatever the step shows, the final name still holds the earlier file until the end.
    std::vector<std::string> final_seen;
    bool temporary_seen = false;
    log.on_snapshot([&](const ProgressSnapshot&) {
        final_seen.push_back(text_of(plan.output()));
        temporary_seen = temporary_seen || std::filesystem::exists(plan.assembling());
    });
    const auto r = run(plan, sha512_hex(plan.expected), log);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_FALSE(final_seen.empty());
    for (const auto& f : final_seen) EXPECT_EQ(f, "previous");
    EXPECT_TRUE(temporary_seen);
    EXPECT_EQ(read_bytes(plan.output()), plan.expected);
    EXPECT_FALSE(std::filesystem::exists(plan.assembling()));
}

TEST_F(Finishing, MismatchLeavesAnExistingFileUntouchedAndDeletesTheRest) {
    for (bool earlier_file : {true, false}) {
        SCOPED_TRACE(earlier_file ? "a good earlier copy exists" : "no earlier copy");
        TempDir dir;
        Plan plan(dir.path(), {MiB, MiB + 1});
        if (earlier_file) write_file(plan.output(), std::string("good earlier copy"));
        const std::string wrong(128, 'a');
        SnapshotLog log;
        const auto r = run(plan, wrong, log);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), DownloadError::Kind::HashMismatch);
        EXPECT_EQ(r.error().display(),
                  "Hash mismatch \u2014 expected " + upper(wrong) + ", got " + upper(sha512_hex(plan.expected)));
        if (earlier_file) {
            EXPECT_EQ(plan.files(), std::set<std::string>{"Setup.exe"});
            EXPECT_EQ(text_of(plan.output()), "good earlier copy");
        } else {
            EXPECT_TRUE(plan.files().empty());  // nothing named after the installer at all
        }
    }
}

TEST_F(Finishing, HashingContinuesFromWhatWasHashedWhileDownloading) {
    Plan plan(dir_.path(), {MiB + 5, MiB, MiB, 3});
    const std::uint64_t c0 = plan.sizes[0];
    // Where hashing while downloading had come: nowhere, inside chunk 0, at its end, inside
    // chunk 1, inside the short last chunk, everything.
    for (std::uint64_t offset :
         {std::uint64_t{0}, std::uint64_t{4096}, c0, c0 + MiB / 2, plan.total() - 1, plan.total()}) {
        SCOPED_TRACE(offset);
        TempDir dir;
        Plan p(dir.path(), plan.sizes);
        HashedPrefix prefix{make_hasher(DigestAlgorithm::Sha512), offset};
        prefix.hasher->update(reinterpret_cast<const std::byte*>(p.expected.data()), offset);
        SnapshotLog log;
        const auto r = run(p, sha512_hex(p.expected), log, {}, std::move(prefix));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(read_bytes(p.output()), p.expected);
    }
}

TEST_F(Finishing, SingleChunkIsRenamedAndVerified) {
    Plan plan(dir_.path(), {3 * MiB / 2});
    write_file(plan.output(), std::string("previous"));
    SnapshotLog log;
    ASSERT_TRUE(run(plan, sha512_hex(plan.expected), log).has_value());
    EXPECT_EQ(read_bytes(plan.output()), plan.expected);
    EXPECT_EQ(plan.files(), std::set<std::string>{"Setup.exe"});
    const auto seen = log.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().status, Tag::Assembling);
    EXPECT_EQ(seen.front().bytes_done, plan.total());  // nothing to copy
}

TEST_F(Finishing, PartLongerThanItsChunkContributesOnlyTheChunk) {
    Plan plan(dir_.path(), {1000, MiB + 5, 999});
    // Parts left by a plan with larger chunks: their tails must not end up in the file.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        auto longer = pattern(plan.sizes[i], static_cast<unsigned>(i));
        longer.resize(plan.sizes[i] + 3 * MiB, 'z');
        write_file(plan.parts[i], longer);
    }
    SnapshotLog log;
    const auto r = run(plan, sha512_hex(plan.expected), log);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(read_bytes(plan.output()), plan.expected);
}

TEST_F(Finishing, ShortOrMissingPartFailsAndPutsEveryPartBack) {
    struct Case {
        const char* name;
        std::function<void(const Plan&)> damage;
        std::string reason;  // what follows "File assembly failed: "
    };
    const std::vector<Case> cases = {
        {"short", [](const Plan& p) { std::filesystem::resize_file(p.parts[1], 500); },
         "part file Setup.exe.part1 holds 500 of its 4000 bytes"},
        {"short part 0", [](const Plan& p) { std::filesystem::resize_file(p.parts[0], 10); },
         "part file Setup.exe.part0 holds 10 of its 3000 bytes"},
        {"missing", [](const Plan& p) { std::filesystem::remove(p.parts[2]); }, test_support::missing_file_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Plan plan(dir.path(), {3000, 4000, 5000});
        write_file(plan.output(), std::string("previous"));
        c.damage(plan);
        const auto before = plan.part_lengths();

        SnapshotLog log;
        const auto r = run(plan, sha512_hex(plan.expected), log);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), DownloadError::Kind::AssemblyFailed);
        EXPECT_EQ(r.error().display(), "File assembly failed: " + c.reason);
        EXPECT_EQ(plan.part_lengths(), before);
        EXPECT_FALSE(std::filesystem::exists(plan.assembling()));
        EXPECT_EQ(text_of(plan.output()), "previous");
        for (const auto& s : log.seen()) EXPECT_LE(s.bytes_done, s.bytes_total);
    }
}

TEST_F(Finishing, CancellationStopsAndLeavesTheFilesAsTheyAre) {
    Plan plan(dir_.path(), {3 * MiB, 3 * MiB, 3 * MiB});
    CancellationToken token;
    SnapshotLog log;
    log.on_snapshot([&](const ProgressSnapshot& s) {
        if (s.status == Tag::Assembling && s.bytes_done > 3 * MiB) token.cancel();  // in part 1
    });
    const auto r = run(plan, sha512_hex(plan.expected), log, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::Cancelled);
    EXPECT_EQ(r.error().display(), "Download was cancelled");
    // Part 0 is the combined file now; the others are untouched; nothing has the final name.
    EXPECT_FALSE(std::filesystem::exists(plan.parts[0]));
    EXPECT_GE(std::filesystem::file_size(plan.assembling()), 3 * MiB);
    EXPECT_LT(std::filesystem::file_size(plan.assembling()), plan.total());
    EXPECT_EQ(std::filesystem::file_size(plan.parts[1]), 3 * MiB);
    EXPECT_EQ(std::filesystem::file_size(plan.parts[2]), 3 * MiB);
    EXPECT_FALSE(std::filesystem::exists(plan.output()));
    for (const auto& s : log.seen()) EXPECT_LE(s.bytes_done, s.bytes_total);
}

TEST_F(Finishing, FullDiskFailsWithTheSystemTextAndPutsThePartsBack) {
    TmpfsMount disk(4 * MiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    Plan plan(disk.path(), {MiB, MiB, MiB, MiB / 2});  // 3.5 of 4 MiB; appending cannot fit

    SnapshotLog log;
    const auto r = run(plan, sha512_hex(plan.expected), log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "File assembly failed: No space left on device");
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
    EXPECT_FALSE(std::filesystem::exists(plan.assembling()));
    EXPECT_FALSE(std::filesystem::exists(plan.output()));
}

#if defined(__linux__)
// The finishing step under the same answers to its uncached writes, with a digest: the named file
// must hold the parts in order. The digest covers the buffers read from the parts, not what was
// written, so it cannot tell bytes written out of order.
TEST_F(Finishing, RefusedOrShortUncachedWritesNeverReorderTheFile) {
    UncachedDir dir;
    if (!dir.usable()) GTEST_SKIP() << dir.why();
    for (const auto& f : UNCACHED_FAULTS) {
        SCOPED_TRACE(f.name);
        const auto save_dir = dir.path() / std::to_string(&f - UNCACHED_FAULTS.data());
        std::filesystem::create_directories(save_dir);
        // Chunk 0 ends off a page boundary, so each block of the combined file joins two reads.
        Plan plan(save_dir, {MiB + 3, 2 * MiB, 2 * MiB + 5, 7});
        SnapshotLog log;
        enginetest::FaultScope scope;
        arm(f);
        const auto r = run(plan, sha512_hex(plan.expected), log);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_GE(enginetest::uncached_writes_seen(), 3u);  // blocks went past the cache
        if (f.refuse_from != 0) {
            EXPECT_TRUE(must_have_fallen_back(f));
        }
        EXPECT_EQ(read_bytes(plan.output()), plan.expected);
    }
}

// Verifying shows whenever hashing still has bytes left once the copy is done. The hashing thread
// starts by reading chunk 0 back from the combined file; held there, it has all of the file left
// when the copy of the two small chunks ends (they need fewer buffers than the pipeline has), and
// it is let go by the first Verifying snapshot. Without one, the hold ends after 10 s.
TEST_F(Finishing, VerifyingShowsWhenHashingHasBytesLeftAfterTheCopy) {
    Plan plan(dir_.path(), {3 * MiB, 5, 7});
    SnapshotLog log;
    enginetest::FaultScope scope;
    enginetest::hold_reads_of(".assembling");
    log.on_snapshot([](const ProgressSnapshot& s) {
        if (s.status == Tag::Verifying) enginetest::release_reads();
    });
    const auto r = run(plan, sha512_hex(plan.expected), log);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto seen = log.seen();
    const auto verifying =
        std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.status == Tag::Verifying; });
    ASSERT_NE(verifying, seen.end()) << "no Verifying snapshot, although hashing had all of the file left";
    EXPECT_EQ(verifying->speed, 0.0);  // none of what was left is hashed yet
    EXPECT_EQ(verifying->bytes_done, plan.total());
    EXPECT_TRUE(std::all_of(verifying, seen.end(), [](const auto& s) { return s.status == Tag::Verifying; }))
        << "Assembling after Verifying";
    EXPECT_EQ(read_bytes(plan.output()), plan.expected);
}

// A sync on the way failing, and only that one: the system reports a device error to one sync
// only, so the final sync succeeds, yet the file may have lost bytes. The step fails and part 0
// is put back.
TEST_F(Finishing, AFailedSyncWhileCombiningFailsTheStep) {
    Plan plan(dir_.path(), {MiB, MiB, MiB, MiB});
    FinishPlan fp = plan.finish_plan(sha512_hex(plan.expected));
    fp.writeback_step = MiB / 2;
    fp.writeback_sync_step = MiB / 2;
    enginetest::FaultScope scope;
    enginetest::fail_sync_of(".assembling", 1);
    SnapshotLog log;
    const auto r = run_plan(fp, log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::AssemblyFailed);
    EXPECT_EQ(r.error().display(), "File assembly failed: Input/output error");
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
    EXPECT_FALSE(std::filesystem::exists(plan.assembling()));
    EXPECT_FALSE(std::filesystem::exists(plan.output()));
}

// The hashing thread reads what hashing while downloading left of chunk 0 back from the combined
// file (all of it here). A failed read there is the reported reason, and part 0 is put back.
TEST_F(Finishing, AReadFailureWhileHashingIsTheReasonAndPart0IsPutBack) {
    Plan plan(dir_.path(), {2 * MiB, MiB, MiB + 1});
    enginetest::FaultScope scope;
    enginetest::fail_reads_of(".assembling");
    SnapshotLog log;
    const auto r = run(plan, sha512_hex(plan.expected), log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::Io);
    EXPECT_EQ(r.error().display(), "I/O error: Input/output error");
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
    EXPECT_EQ(read_bytes(plan.parts[0]), pattern(plan.sizes[0], 0));
    EXPECT_FALSE(std::filesystem::exists(plan.assembling()));
    EXPECT_FALSE(std::filesystem::exists(plan.output()));
}
#endif

TEST_F(Finishing, MismatchedPlanIsRefused) {
    Plan plan(dir_.path(), {10, 10});
    FinishPlan fp = plan.finish_plan(std::nullopt);
    fp.chunk_sizes = {10};
    const auto [sender, receiver] = ProgressChannel::make();
    const auto r = combine_and_verify(fp, {}, CancellationToken{}, ProgressPublisher{sender, RepaintHook{}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::AssemblyFailed);
    EXPECT_EQ(plan.part_lengths(), plan.sizes);
}

// The file holds exactly what was appended whatever the alignment of its start, the sizes of the
// pieces and the mix of buffers and reads from a file: the unaligned start, whole blocks past the
// cache and the last partial block must join up, also when the system refuses or shortens an
// uncached write on the way (Linux). A negative size is read from a file.
TEST(UncachedAppenderTest, TheFileHoldsExactlyWhatWasAppended) {
    constexpr std::size_t block = 2 * UNCACHED_ALIGNMENT;
    struct Case {
        std::uint64_t start;
        std::vector<long> pieces;
    };
    const std::vector<Case> cases = {
        {0, {8192, 8192}},                // aligned start, whole blocks only
        {100, {50}},                      // ends before the first boundary
        {100, {3996, 8192, 1}},           // exactly up to the boundary, a block, one byte more
        {5000, {1, 20000, 7, 9000}},      // pieces across every kind of boundary
        {4096, {-30000}},                 // read from a file, several blocks and a tail
        {123, {-4000, 4000, -30000, 5}},  // reads and buffers mixed
        {0, {20000, 20000, 3, -9000}},    // more comes after a piece that filled several blocks
        {0, {}},                          // nothing appended
    };
#if defined(__linux__)
    UncachedDir dir;
    if (!dir.usable()) GTEST_SKIP() << dir.why();
    const auto& faults = UNCACHED_FAULTS;
#else
    TempDir dir;
    struct UncachedFaults {
        const char* name;
    };
    const std::vector<UncachedFaults> faults = {{"as the system allows"}};
#endif
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        [[maybe_unused]] unsigned fell_back = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE("start " + std::to_string(c.start) + ", " + std::to_string(c.pieces.size()) + " pieces");
            const auto path = dir.path() / "combined";
            std::vector<char> expected = pattern(static_cast<std::size_t>(c.start), 1);
            write_file(path, expected);
            auto out = File::open_append(path);
            ASSERT_TRUE(out.has_value());
#if defined(__linux__)
            enginetest::FaultScope scope;
            arm(f);
#endif
            UncachedAppender appender(*out, path, c.start, block);
            unsigned seed = 2;
            for (const long piece : c.pieces) {
                const auto bytes = pattern(static_cast<std::size_t>(piece < 0 ? -piece : piece), seed++);
                if (piece > 0) {
                    ASSERT_TRUE(appender.append(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
                } else {
                    write_file(dir.path() / "piece", bytes);
                    auto in = File::open_read(dir.path() / "piece");
                    ASSERT_TRUE(in.has_value());
                    std::size_t left = bytes.size();
                    for (int step = 0; left > 0 && step < 100; ++step) {
                        auto n = appender.append_from(*in, left);
                        ASSERT_TRUE(n.has_value());
                        ASSERT_GT(*n, 0u);
                        left -= *n;
                    }
                    ASSERT_EQ(left, 0u);
                }
                expected.insert(expected.end(), bytes.begin(), bytes.end());
            }
            ASSERT_TRUE(appender.finish());
            EXPECT_EQ(appender.written(), expected.size());
#if defined(__linux__)
            // The path taken: past the cache unless a refused write sent the rest through it.
            EXPECT_EQ(appender.uncached(), !must_have_fallen_back(f));
            if (!appender.uncached()) ++fell_back;
#endif
            ASSERT_TRUE(out->close());
            EXPECT_EQ(read_bytes(path), expected);
        }
#if defined(__linux__)
        // A fault that no case reached would prove nothing.
        if (f.refuse_from != 0) {
            EXPECT_GE(fell_back, 2u);
        }
#endif
    }
}

// A sync on the way that fails must fail the finishing step even when the final sync succeeds:
// the system reports a device error to one sync only. /dev/full cannot be synced at all.
TEST(BackgroundWritebackTest, AFailedSyncOnTheWayIsReportedAtTheStop) {
#if defined(_WIN32)
    GTEST_SKIP() << "no /dev/full on Windows";
#else
    auto file = File::open_append("/dev/full");
    ASSERT_TRUE(file.has_value());
    BackgroundWriteback writeback(*file, 1, 1);
    writeback.written_up_to(4096);
    auto stopped = writeback.stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_FALSE(stopped.error().text.empty());
#endif
}

// Hashing while downloading: never past what a worker has published, on to the next part
// only once a part is complete, and the state it hands over is the digest of exactly that prefix.
TEST(PrefixHasherTest, FollowsThePublishedLengthsInFileOrder) {
    TempDir dir;
    Plan plan(dir.path(), {MiB, MiB, MiB});
    auto written = std::make_shared<PartLedger>(std::vector<std::uint64_t>{1000, 0, MiB});
    PrefixHasher hasher(make_hasher(DigestAlgorithm::Sha512), plan.parts, plan.sizes, written);
    ASSERT_TRUE(hasher.wait_hashed(1000, std::chrono::seconds(30)));

    written->publish(0, MiB);      // chunk 0 complete: on to chunk 1 ...
    written->publish(1, MiB / 2);  // ... as far as it is written; chunk 2 must wait
    ASSERT_TRUE(hasher.wait_hashed(MiB + MiB / 2, std::chrono::seconds(30)));
    auto prefix = hasher.stop();
    EXPECT_EQ(prefix.offset, MiB + MiB / 2);
    EXPECT_EQ(prefix.hasher->finish_hex().value(), sha512_hex(plan.expected, MiB + MiB / 2));
}

TEST(PrefixHasherTest, StopsAtOnceWhileWaitingForBytes) {
    TempDir dir;
    Plan plan(dir.path(), {4096, 4096});
    auto written = std::make_shared<PartLedger>(std::vector<std::uint64_t>{0, 0});
    PrefixHasher hasher(make_hasher(DigestAlgorithm::Sha256), plan.parts, plan.sizes, written);
    auto prefix = hasher.stop();  // joins: would hang if the waiting thread missed the stop
    EXPECT_EQ(prefix.offset, 0u);
    ASSERT_NE(prefix.hasher, nullptr);
}

}  // namespace
}  // namespace velmora

namespace velmora::enginetest {
namespace {

// A target that cannot be replaced for a while (on Windows a scanner or a running older
// installer holds it; here a folder that is not empty, which rename() refuses): the attempts
// after the first retry only the rename of the file the first one combined and checked. One
// combine, one transfer, and the right bytes under the final name once the target is free.
TEST_F(EngineTest, ALockedTargetIsRenamedAgainNotCombinedAgain) {
    const std::string content = random_bytes(3 * 1048576 + 17, 43);
    server.set_file("/locked.bin", content);
    const fs::path target = dir / "locked.bin";
    fs::create_directories(target / "held");
    int retries = 0;
    auto r = start(record("locked.bin", static_cast<std::int64_t>(content.size()), sha512_hex(content)),
                   server.url("/locked.bin"), false, [&](const ProgressSnapshot& s, const DownloadJob&) {
                       // The checked file waits under its temporary name while the target is held.
                       if (s.status == Tag::Retrying) {
                           EXPECT_TRUE(read_file(dir / "locked.bin.assembling") == content);
                           if (++retries == 2) fs::remove_all(target);
                       }
                   });
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    ASSERT_EQ(last.status, Tag::Done) << last.message.value_or("");
    EXPECT_EQ(retries, 2);
    EXPECT_TRUE(read_file(target) == content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"locked.bin"});
    const auto phases = r->phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Tag::Assembling), 1) << "combined more than once";
    EXPECT_EQ(ranges_seen("/locked.bin").size(), 5u);
}

}  // namespace
}  // namespace velmora::enginetest
