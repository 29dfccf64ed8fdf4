// What an attempt keeps of the save directory before a transfer: the locked record, an
// interrupted combine recovered, part files of another plan or version dropped. Real files in a
// scratch folder, one row per situation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "downloader/parts/held_record.hpp"
#include "downloader/parts/part_preparation.hpp"
#include "downloader/retry/retry_decision.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/parts/resume_state.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Each test or table row builds its own Scratch, so the files of one situation cannot leak into
// the next. The helpers go straight to the disk and not through the code under test.
struct Scratch {
    // The stream closes when write returns, so the bytes are in the file before the code under
    // test opens it. Binary mode keeps line feeds as they are, which matters because a record with
    // CR LF line ends is not accepted.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // A file that does not exist reads as an empty string, the same as an empty file. A test that
    // must tell the two apart has to look at names() as well.
    std::string read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lists everything in the directory, so comparing it with an exact set finds a stray leftover
    // as well as a wrongly deleted part. The set also makes the result independent of the order in
    // which the directory is walked.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
    test_support::TempDir scratch{"velmora-prepare-"};
    // Members are initialised in the order they are declared, so scratch has to stay above dir,
    // whose value comes from it.
    fs::path dir = scratch.path();
};

// Parts are filled with different letters, so the content of a file shows which part its bytes
// came from.
std::string bytes(std::size_t n, char c) { return std::string(n, c); }

TEST(HeldRecord, OneJobPerFileAndTheRecordRewrittenThroughTheLock) {
    Scratch s;
    s.write("Setup.exe.download_info", std::string(500, 'x'));  // not a record: read back as none
    const auto path = resume_record_path(s.dir, "Setup.exe");
    auto first = hold_resume_record(path, "Setup.exe");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->current);

    // first is still alive and belongs to the same process, so the lock has to work between two
    // handles of one process and not only between two programs.
    auto second = hold_resume_record(path, "Setup.exe");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(),
              "Another copy of the program is already downloading Setup.exe into this folder");
    EXPECT_FALSE(may_retry(second.error()));

    // The total is the largest 64-bit value, which has to survive the way through decimal text
    // until the third hold reads it back.
    const ResumeRecord r{"Setup.exe", 18446744073709551615ull, "\"v1\""};
    ASSERT_TRUE(first->store(r));
    // The text of r is 81 bytes (15 + 18 + 33 + 15 for its four lines) against the 500 written at
    // the start, so a rewrite that did not shorten the file would leave 419 old bytes behind it.
    EXPECT_EQ(s.read("Setup.exe.download_info"), resume_record_text(r));  // the longer old text is gone
    // Storing no record empties the file but leaves it in place and keeps the hold, since the next
    // store through the same object still works.
    ASSERT_TRUE(first->store(std::nullopt));
    EXPECT_EQ(s.read("Setup.exe.download_info"), "");
    ASSERT_TRUE(first->store(r));

    // Assigning an error destroys the held value inside first; without this step the third hold
    // would be refused like the second.
    first = fail(DownloadError::other("released"));  // closing the file ends the hold
    auto third = hold_resume_record(path, "Setup.exe");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->current, r);

    auto nowhere = hold_resume_record(s.dir / "missing" / "x.download_info", "x");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().kind(), DownloadError::Kind::Io);
    EXPECT_TRUE(may_retry(nowhere.error()));
}

// Every rewrite replaces the record by renaming a new file over it; the lock must go with it, so
// that a second job is refused after each one. A crash between writing that file and the rename
// leaves it behind: the next hold ignores its content and removes it.
TEST(HeldRecord, RewritesKeepTheLockAndACrashLeftoverIsIgnored) {
    Scratch s;
    const auto path = resume_record_path(s.dir, "Setup.exe");
    auto held = hold_resume_record(path, "Setup.exe");
    ASSERT_TRUE(held.has_value());
    // Declared outside the loop because the value of the last round, total 4000 with validator
    // "v4", is what the hold after the crash must read back.
    ResumeRecord r{"Setup.exe", 0, ""};
    for (std::uint64_t round = 1; round <= 4; ++round) {
        // Odd rounds have no validator and even rounds do, so the text both grows and shrinks
        // between rewrites: round 2 stores 2000 with "v2", round 3 stores 3000 with none.
        r = ResumeRecord{"Setup.exe", round * 1000, round % 2 == 0 ? "\"v" + std::to_string(round) + "\"" : ""};
        ASSERT_TRUE(held->store(r)) << round;
        EXPECT_EQ(s.read("Setup.exe.download_info"), resume_record_text(r)) << round;
        EXPECT_EQ(s.names(), std::set<std::string>{"Setup.exe.download_info"}) << round;
        auto second = hold_resume_record(path, "Setup.exe");
        ASSERT_FALSE(second.has_value()) << round;
        EXPECT_EQ(second.error().display(),
                  "Another copy of the program is already downloading Setup.exe into this folder");
    }
    held = fail(DownloadError::other("released"));

    // The leftover is a complete and readable record with total 5, so it is not passed over for
    // being malformed. If the hold took it up, current would differ from r.
    s.write("Setup.exe.download_info.new", resume_record_text({"Setup.exe", 5, "\"half\""}));
    auto next = hold_resume_record(path, "Setup.exe");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->current, r);
    EXPECT_EQ(s.names(), std::set<std::string>{"Setup.exe.download_info"});
}

// Plan of every row: "f.bin", 100 bytes in five chunks of 20, validator "v2" from the probe.
TEST(PreparePartFiles, Table) {
    const std::vector<std::uint64_t> five(5, 20);
    struct Case {
        const char* name;
        std::optional<ResumeRecord> record;  // written before the hold
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::uint64_t> chunk_sizes;
        std::string probe_validator;
        // expected
        std::vector<std::uint64_t> lengths;
        std::set<std::string> left;
        std::string part0;  // content of f.bin.part0 afterwards ("" when absent)
        bool start_over;
        std::string resume_validator;
        std::string record_validator;
    };
    const std::string rec = "f.bin.download_info";
    // One row per case, read as a table.
    // clang-format off
    const Case cases[] = {
        {"parts without a record", std::nullopt, {{"f.bin.part0", bytes(5, 'a')}, {"f.bin.part3", bytes(20, 'b')}},
         five, "v2", {0, 0, 0, 0, 0}, {rec}, "", true, "v2", "v2"},
        {"record of another file", ResumeRecord{"g.bin", 100, ""}, {{"f.bin.part0", bytes(5, 'a')}}, five, "",
         {0, 0, 0, 0, 0}, {rec}, "", true, "", ""},
        {"record of another total", ResumeRecord{"f.bin", 99, ""}, {{"f.bin.part1", bytes(5, 'a')}}, five, "",
         {0, 0, 0, 0, 0}, {rec}, "", true, "", ""},
        {"part longer than its chunk", ResumeRecord{"f.bin", 100, ""},
         {{"f.bin.part0", bytes(3, 'a')}, {"f.bin.part2", bytes(21, 'c')}}, five, "", {0, 0, 0, 0, 0}, {rec}, "",
         true, "", ""},
        {"server's file changed", ResumeRecord{"f.bin", 100, "v1"}, {{"f.bin.part0", bytes(7, 'a')}}, five, "v2",
         {0, 0, 0, 0, 0}, {rec}, "", true, "v2", "v2"},
        {"same file: kept, validator carried over", ResumeRecord{"f.bin", 100, "v1"},
         {{"f.bin.part0", bytes(7, 'a')}, {"f.bin.part4", bytes(20, 'e')}}, five, "",
         {7, 0, 0, 0, 20}, {rec, "f.bin.part0", "f.bin.part4"}, bytes(7, 'a'), false, "v1", "v1"},
        {"one range of a one-chunk plan goes on as one", ResumeRecord{"f.bin", 100, ""},
         {{"f.bin.part0", bytes(47, 'a')}}, five, "", {47}, {rec, "f.bin.part0"}, bytes(47, 'a'), false, "", ""},
        // The second such answer in a row: the first is refused (see below).
        {"parts of a five-chunk plan under a one-chunk plan", ResumeRecord{"f.bin", 100, ""},
         {{"f.bin.part0", bytes(7, 'a')}, {"f.bin.part1", bytes(20, 'b')}, {"f.bin.part4", bytes(2, 'e')}}, {100},
         "", {7}, {rec, "f.bin.part0"}, bytes(7, 'a'), false, "", ""},
        {"interrupted combine goes back to part0", ResumeRecord{"f.bin", 100, "v2"},
         {{"f.bin.assembling", bytes(20, 'a') + bytes(15, 'b')}, {"f.bin.part1", bytes(20, 'b')}}, five, "v2",
         {20, 20, 0, 0, 0}, {rec, "f.bin.part0", "f.bin.part1"}, bytes(20, 'a'), false, "v2", "v2"},
        {"combined file beside part0 is dropped", ResumeRecord{"f.bin", 100, ""},
         {{"f.bin.assembling", bytes(30, 'z')}, {"f.bin.part0", bytes(4, 'a')}}, five, "", {4, 0, 0, 0, 0},
         {rec, "f.bin.part0"}, bytes(4, 'a'), false, "", ""},
        {"combined file of another plan is dropped", ResumeRecord{"f.bin", 90, ""},
         {{"f.bin.assembling", bytes(30, 'z')}}, five, "", {0, 0, 0, 0, 0}, {rec}, "", true, "", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        Scratch s;
        if (c.record) s.write(rec, resume_record_text(*c.record));
        for (const auto& [name, content] : c.files) s.write(name, content);
        auto held = hold_resume_record(resume_record_path(s.dir, "f.bin"), "f.bin");
        ASSERT_TRUE(held.has_value()) << c.name;
        std::uint64_t total = 0;
        for (auto n : c.chunk_sizes) total += n;
        // The count of answers without ranges lives in the hold. Setting it to 1 makes the call
        // below the second in a row; at 0 a one-chunk plan would be refused and the row would
        // fail.
        if (c.chunk_sizes.size() == 1) held->rangeless_answers = 1;
        auto prepared = prepare_part_files({.layout = download_layout(s.dir, "f.bin"),
                                            .total = total,
                                            .chunk_sizes = c.chunk_sizes,
                                            .validator = c.probe_validator},
                                           *held);
        ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error().display();
        // The number of entries tells which plan was taken up: a lone part 0 of 47 bytes comes
        // back as {47}, although five chunks of 20 were asked for.
        EXPECT_EQ(prepared->lengths, c.lengths) << c.name;
        EXPECT_EQ(s.names(), c.left) << c.name;
        // For the interrupted combine, f.bin.assembling holds 35 bytes: 20 of part 0 and 15
        // already copied from part 1. f.bin.part1 is still there in full, so cutting back to 20
        // bytes loses nothing.
        EXPECT_EQ(s.read("f.bin.part0"), c.part0) << c.name;
        EXPECT_EQ(prepared->start_over_reason.empty(), !c.start_over) << c.name;
        EXPECT_EQ(prepared->resume_validator, c.resume_validator) << c.name;
        // The record is rewritten for the present plan even when everything starts over: a record
        // with total 99 ends up with 100.
        EXPECT_EQ(s.read(rec), resume_record_text({"f.bin", total, c.record_validator})) << c.name;
    }
}

// One answer without ranges (a proxy in the way) costs nothing: the attempt stops before
// touching the parts. Only the same answer twice in a row settles on one chunk; an answer with
// ranges in between starts the count again.
TEST(PreparePartFiles, OneAnswerWithoutRangesKeepsTheRangeParts) {
    Scratch s;
    const std::string rec = "f.bin.download_info";
    s.write(rec, resume_record_text({.file = "f.bin", .total = 100}));
    s.write("f.bin.part0", bytes(7, 'a'));
    s.write("f.bin.part1", bytes(20, 'b'));
    s.write("f.bin.part4", bytes(2, 'e'));
    const std::set<std::string> all{rec, "f.bin.part0", "f.bin.part1", "f.bin.part4"};
    auto held = hold_resume_record(resume_record_path(s.dir, "f.bin"), "f.bin");
    ASSERT_TRUE(held.has_value());
    const PartsPlan one{.layout = download_layout(s.dir, "f.bin"), .total = 100, .chunk_sizes = {100}};
    PartsPlan five = one;
    five.chunk_sizes = std::vector<std::uint64_t>(5, 20);

    // The second round proves that an answer with ranges resets the count. Without the reset its
    // first call would be the second answer without ranges, and would settle on one chunk and drop
    // f.bin.part1 and f.bin.part4.
    for (int round = 0; round < 2; ++round) {
        auto refused = prepare_part_files(one, *held);
        ASSERT_FALSE(refused.has_value()) << round;
        EXPECT_EQ(refused.error().display(), std::string("Network error: ") + RANGES_WITHHELD_MESSAGE);
        EXPECT_EQ(s.names(), all) << round;
        auto ranged = prepare_part_files(five, *held);
        ASSERT_TRUE(ranged.has_value()) << round;
        EXPECT_EQ(ranged->lengths, (std::vector<std::uint64_t>{7, 20, 0, 0, 2})) << round;
    }
    ASSERT_FALSE(prepare_part_files(one, *held).has_value());
    auto settled = prepare_part_files(one, *held);
    ASSERT_TRUE(settled.has_value());
    // Only part 0 can be carried into a single range, as it alone starts at byte 0. Its 7 bytes
    // stay, and the 22 bytes of the other two parts are given up.
    EXPECT_EQ(settled->lengths, std::vector<std::uint64_t>{7});
    EXPECT_EQ(s.names(), (std::set<std::string>{rec, "f.bin.part0"}));
}

TEST(PreparePartFiles, TooLittleRoomFailsAtOnceNamingBothFigures) {
    Scratch s;
    auto held = hold_resume_record(resume_record_path(s.dir, "f.bin"), "f.bin");
    ASSERT_TRUE(held.has_value());
    const std::uint64_t chunk = std::uint64_t{1} << 58;  // no disk has 2^60 bytes free
    auto prepared = prepare_part_files({.layout = download_layout(s.dir, "f.bin"),
                                        .total = 4 * chunk,
                                        .chunk_sizes = {chunk, chunk, chunk, chunk},
                                        .validator = ""},
                                       *held);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_FALSE(may_retry(prepared.error()));
    // Four chunks make a file of 2^60 bytes, yet the figure wanted is 7 * 2^58, so the check asks
    // for more room than the finished file takes.
    const std::string want =
        "Not enough free space in " + s.dir.string() + ": " + std::to_string(7 * chunk) + " bytes needed, ";
    // rfind with position 0 tests for a prefix. The free space at the end of the message differs
    // from disk to disk, so that part is not compared.
    EXPECT_EQ(prepared.error().display().rfind(want, 0), 0u) << prepared.error().display();
    EXPECT_EQ(s.names(), std::set<std::string>{"f.bin.download_info"});
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The resume code goes on with a record's split ranges (part i holds range i); a record of
// today's format resumes as the five ranges of the plan.
TEST(PreparePartFiles, SplitRangesAndTodaysRecordResume) {
    const std::vector<std::uint64_t> five(5, 20);
    const std::string rec = "f.bin.download_info";
    // The first chunk, 0-19, is split in two. Its second half is added at the end as range 5, so
    // ranges 1 to 4 keep the part numbers they had.
    const ResumeRecord split{.file = "f.bin",
                             .total = 100,
                             .validator = "v1",
                             .ranges = {{0, 9}, {20, 39}, {40, 59}, {60, 79}, {80, 99}, {10, 19}}};
    {
        Scratch s;
        s.write(rec, resume_record_text(split));
        s.write("f.bin.part0", bytes(10, 'a'));
        s.write("f.bin.part5", bytes(4, 'f'));
        s.write("f.bin.part7", bytes(3, 'x'));  // of no range: left alone, as parts of an older plan are
        auto held = hold_resume_record(resume_record_path(s.dir, "f.bin"), "f.bin");
        ASSERT_TRUE(held.has_value());
        auto prepared = prepare_part_files(
            {.layout = download_layout(s.dir, "f.bin"), .total = 100, .chunk_sizes = five, .validator = "v1"}, *held);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
        EXPECT_EQ(prepared->ranges, split.ranges);
        EXPECT_EQ(prepared->lengths, (std::vector<std::uint64_t>{10, 0, 0, 0, 0, 4}));
        EXPECT_TRUE(prepared->start_over_reason.empty());
        EXPECT_EQ(s.names(), (std::set<std::string>{rec, "f.bin.part0", "f.bin.part5", "f.bin.part7"}));
        EXPECT_EQ(s.read(rec), resume_record_text(split));
    }
    {
        Scratch s;
        s.write(rec, resume_record_text({.file = "f.bin", .total = 100, .validator = "v1"}));
        s.write("f.bin.part0", bytes(20, 'a'));
        s.write("f.bin.part3", bytes(5, 'd'));
        auto held = hold_resume_record(resume_record_path(s.dir, "f.bin"), "f.bin");
        ASSERT_TRUE(held.has_value());
        auto prepared = prepare_part_files(
            {.layout = download_layout(s.dir, "f.bin"), .total = 100, .chunk_sizes = five, .validator = "v1"}, *held);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
        EXPECT_TRUE(prepared->ranges.empty());  // the plan's own five
        EXPECT_EQ(prepared->lengths, (std::vector<std::uint64_t>{20, 0, 0, 5, 0}));
    }
    {
        // Ranges that do not cover the file once: every part starts over, split ones included.
        Scratch s;
        ResumeRecord broken = split;
        // The last range now begins at 11, so byte 10 belongs to no range. The record still
        // parses; it is the coverage check that turns it down.
        broken.ranges.back() = {11, 19};
        s.write(rec, resume_record_text(broken));
        s.write("f.bin.part0", bytes(10, 'a'));
        s.write("f.bin.part5", bytes(4, 'f'));
        // Also of no range, but unlike f.bin.part7 above it is removed, because here everything
        // starts over.
        s.write("f.bin.part8", bytes(4, 'g'));
        auto held = hold_resume_record(resume_record_path(s.dir, "f.bin"), "f.bin");
        ASSERT_TRUE(held.has_value());
        auto prepared = prepare_part_files(
            {.layout = download_layout(s.dir, "f.bin"), .total = 100, .chunk_sizes = five, .validator = "v1"}, *held);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
        EXPECT_FALSE(prepared->start_over_reason.empty());
        // Five entries and not six, since the plan's own chunks replace the unusable ranges.
        EXPECT_EQ(prepared->lengths, (std::vector<std::uint64_t>(5, 0)));
        EXPECT_EQ(s.names(), std::set<std::string>{rec});
    }
    {
        // A combine of split ranges that was interrupted: part 0 gets back its own range only.
        Scratch s;
        s.write(rec, resume_record_text(split));
        // The joined bytes follow the order of the file and not of the part numbers: range 0, then
        // range 5 (10-19), then range 1 (20-39). Cutting at the chunk size of 20 would put the ten
        // bytes of range 5 into part 0, so the cut must be at 10.
        s.write("f.bin.assembling", bytes(10, 'a') + bytes(10, 'f') + bytes(20, 'b'));
        s.write("f.bin.part1", bytes(20, 'b'));
        s.write("f.bin.part5", bytes(10, 'f'));
        auto held = hold_resume_record(resume_record_path(s.dir, "f.bin"), "f.bin");
        ASSERT_TRUE(held.has_value());
        auto prepared = prepare_part_files(
            {.layout = download_layout(s.dir, "f.bin"), .total = 100, .chunk_sizes = five, .validator = "v1"}, *held);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
        EXPECT_TRUE(prepared->start_over_reason.empty());
        EXPECT_EQ(s.read("f.bin.part0"), bytes(10, 'a'));
        EXPECT_EQ(prepared->lengths, (std::vector<std::uint64_t>{10, 20, 0, 0, 0, 10}));
    }
}

}  // namespace
}  // namespace velmora
