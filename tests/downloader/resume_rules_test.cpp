// The rules that keep stale or foreign bytes out of the part files: the resume record read back,
// what an attempt keeps of earlier part files, and which range answers may be written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/probe/range_check.hpp"
#include "downloader/parts/resume_state.hpp"

namespace velmora {
namespace {

TEST(ResumeRecordText, ThreeLinesThenTheValidator) {
    EXPECT_EQ(resume_record_text({"Setup.exe", 1234, ""}), "file=Setup.exe\nstatus=InProgress\ntotal_bytes=1234\n");
    EXPECT_EQ(resume_record_text({"Setup.exe", 1234, "\"abc\""}),
              "file=Setup.exe\nstatus=InProgress\ntotal_bytes=1234\nvalidator=\"abc\"\n");
    // Values that are easy to damage on the way: a name with a space, totals of 0 and the largest
    // 64-bit number, a weak tag with a slash and quotes, and a date with colons and spaces.
    for (const ResumeRecord& r : {ResumeRecord{"a b.msi", 0, ""}, ResumeRecord{"x", UINT64_MAX, "W/\"1\""},
                                  ResumeRecord{"x", 7, "Tue, 15 Dec 2026 09:00:00 GMT"}}) {
        EXPECT_EQ(parse_resume_record(resume_record_text(r)), r);
    }
}

TEST(ResumeRecordText, TheMirrorComesLastWhenThereIsOne) {
    EXPECT_EQ(resume_record_text({"f.bin", 9, "\"v\"", "https://eu1.example/f.bin"}),
              "file=f.bin\nstatus=InProgress\ntotal_bytes=9\nvalidator=\"v\"\nmirror=https://eu1.example/f.bin\n");
    // Without a validator the mirror line follows total_bytes directly, so the reader has to
    // accept either line there.
    EXPECT_EQ(resume_record_text({"f.bin", 9, "", "http://m/f"}),
              "file=f.bin\nstatus=InProgress\ntotal_bytes=9\nmirror=http://m/f\n");
    for (const ResumeRecord& r :
         {ResumeRecord{"f.bin", 9, "\"v\"", "https://eu1.example/f.bin"}, ResumeRecord{"f.bin", 9, "", "http://m/f"}}) {
        EXPECT_EQ(parse_resume_record(resume_record_text(r)), r);
    }
    // The order of the optional lines is fixed and nothing may follow the mirror. In turn: a
    // validator after the mirror, an unknown line after it, and a last line with no line feed,
    // which may be a cut-off address.
    for (const std::string bad : {"file=x\nstatus=InProgress\ntotal_bytes=12\nmirror=http://m/\nvalidator=a\n",
                                  "file=x\nstatus=InProgress\ntotal_bytes=12\nmirror=http://m/\nmore\n",
                                  "file=x\nstatus=InProgress\ntotal_bytes=12\nmirror=http://m/"}) {
        EXPECT_FALSE(parse_resume_record(bad)) << bad;
    }
}

TEST(ResumeRecordText, AnythingElseIsNotARecord) {
    // The empty text is what a cleared record file holds, so it has to read as no record.
    // 99999999999999999999 is above the 64-bit limit of 18446744073709551615 and must be refused,
    // not wrapped round or clamped.
    const std::vector<std::string> bad = {
        "",
        "file=x\nstatus=InProgress\n",
        "file=x\nstatus=InProgress\ntotal_bytes=12",  // no line feed: cut short
        "file=\nstatus=InProgress\ntotal_bytes=12\n",
        "file=x\nstatus=Done\ntotal_bytes=12\n",
        "file=x\nstatus=InProgress\ntotal_bytes=-1\n",
        "file=x\nstatus=InProgress\ntotal_bytes=12a\n",
        "file=x\nstatus=InProgress\ntotal_bytes=99999999999999999999\n",
        "file=x\nstatus=InProgress\ntotal_bytes=12\nother=1\n",
        "file=x\nstatus=InProgress\ntotal_bytes=12\nvalidator=a\nmore\n",
        "file=x\r\nstatus=InProgress\r\ntotal_bytes=12\r\n",
        std::string("\x50\x4b\x03\x04 partly combined bytes"),
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_resume_record(text)) << text;
}

TEST(DecideResume, KeepsOnlyPartsOfTheSamePlanAndFile) {
    // Four chunks of 20 and a last one with the remainder: 4 * 20 + 23 = 103. A fifth part of 23
    // bytes is therefore complete and not too long.
    const std::vector<std::uint64_t> chunks = {20, 20, 20, 20, 23};
    const ResumeRecord planned{"f.bin", 103, "\"v1\""};
    // Entries past the given lengths stay absent. The first field says that the file exists, which
    // keeps parts({0}), an existing empty file, apart from parts({}), no file at all: without a
    // record the first starts over and the second does not.
    auto parts = [](std::vector<std::uint64_t> lengths) {
        std::vector<PartOnDisk> p(MAX_PART_FILES);
        for (std::size_t i = 0; i < lengths.size(); ++i) p[i] = {true, lengths[i]};
        return p;
    };
    struct Case {
        const char* name;
        std::optional<ResumeRecord> previous;
        std::vector<PartOnDisk> parts;
        bool start_over;
    };
    // Each refused row departs from the plan in one point only, such as part 1 with 21 bytes
    // against a chunk of 20, or validator "v0" against "v1". A record with no validator is no
    // departure, because there is nothing to compare.
    const std::vector<Case> cases = {
        {"first start", std::nullopt, parts({}), false},
        {"same plan, growing parts", ResumeRecord{"f.bin", 103, "\"v1\""}, parts({20, 5, 0, 20, 23}), false},
        {"record of an older build (no validator)", ResumeRecord{"f.bin", 103, ""}, parts({3}), false},
        {"parts without a record", std::nullopt, parts({4}), true},
        {"empty part without a record", std::nullopt, parts({0}), true},
        {"another total", ResumeRecord{"f.bin", 100, "\"v1\""}, parts({20}), true},
        {"another file name", ResumeRecord{"g.bin", 103, "\"v1\""}, parts({20}), true},
        {"a part longer than its chunk", ResumeRecord{"f.bin", 103, "\"v1\""}, parts({20, 21}), true},
        {"the server's file changed", ResumeRecord{"f.bin", 103, "\"v0\""}, parts({20}), true},
    };
    for (const auto& c : cases) {
        const auto d = decide_resume(c.previous, planned, c.parts, chunks);
        EXPECT_EQ(d.start_over, c.start_over) << c.name << ": " << d.reason;
        EXPECT_EQ(d.reason.empty(), !c.start_over) << c.name;
    }
    EXPECT_EQ(decide_resume(ResumeRecord{"f.bin", 103, "\"v1\""}, planned, parts({1}), chunks).resume_validator,
              "\"v1\"");
    // A one-chunk plan after a five-chunk one keeps part 0, which is the file's beginning either way.
    EXPECT_FALSE(decide_resume(ResumeRecord{"f.bin", 103, ""}, planned, parts({20, 20, 3}), {103}).start_over);
}

// Parts the record says came from another mirror: kept only when a digest will check the joined
// file, and then resumed under the new mirror's validator. A record without a mirror, or a plan
// that names none, resumes as before.
TEST(DecideResume, PartsFromAnotherMirrorNeedADigest) {
    const std::vector<std::uint64_t> chunks = {20, 20, 20, 20, 23};
    std::vector<PartOnDisk> parts(MAX_PART_FILES);
    parts[0] = {true, 20};
    parts[1] = {true, 7};
    const ResumeRecord planned{"f.bin", 103, "\"m2\"", "http://m2/f.bin"};
    struct Case {
        const char* name;
        ResumeRecord previous;
        PlannedSource source;
        bool start_over;
        std::string resume_validator;
    };
    // The digest row resumes with "m2" although the record says "m1": tags from two servers cannot
    // be compared, so the difference is not taken as a changed file. A digest does not excuse
    // another total, though: 100 against 103 still starts over.
    const std::vector<Case> cases = {
        {"same mirror", {"f.bin", 103, "\"m2\"", "http://m2/f.bin"}, {"http://m2/f.bin", false}, false, "\"m2\""},
        {"another mirror, no digest",
         {"f.bin", 103, "\"m1\"", "http://m1/f.bin"},
         {"http://m2/f.bin", false},
         true,
         ""},
        {"another mirror, digest",
         {"f.bin", 103, "\"m1\"", "http://m1/f.bin"},
         {"http://m2/f.bin", true},
         false,
         "\"m2\""},
        {"another mirror, digest, another total",
         {"f.bin", 100, "\"m1\"", "http://m1/f.bin"},
         {"http://m2/f.bin", true},
         true,
         ""},
        {"record without a mirror", {"f.bin", 103, "\"m2\""}, {"http://m2/f.bin", false}, false, "\"m2\""},
        {"plan without a mirror", {"f.bin", 103, "\"m2\"", "http://m1/f.bin"}, {}, false, "\"m2\""},
    };
    for (const auto& c : cases) {
        const auto d = decide_resume(c.previous, planned, parts, chunks, c.source);
        EXPECT_EQ(d.start_over, c.start_over) << c.name << ": " << d.reason;
        // A row that starts over leaves its expected validator blank, and the field is not checked
        // there.
        if (!c.start_over) {
            EXPECT_EQ(d.resume_validator, c.resume_validator) << c.name;
        }
    }
}

TEST(ContentRangeValue, OnlyWellFormedSatisfiedRanges) {
    EXPECT_EQ(parse_content_range("bytes 0-99/100"), (ContentRange{0, 99, 100}));
    // The unit is matched without regard to case, a leading space is skipped, and * gives an empty
    // total instead of a failure.
    EXPECT_EQ(parse_content_range(" Bytes 20-39/*"), (ContentRange{20, 39, std::nullopt}));
    for (const char* bad : {"", "bytes", "bytes */100", "bytes 5-4/100", "bytes 0-100/100", "bytes 0-9", "items 0-9/10",
                            "bytes -9/10", "bytes 0-9/1x", "bytes 0-99999999999999999999/1"}) {
        EXPECT_FALSE(parse_content_range(bad)) << bad;
    }
}

// An empty optional leaves the Content-Range header out. The length goes only into content_length
// and not into a header line, so a case can make it contradict the range.
http::ResponseHead answer(int status, std::optional<std::string> content_range, std::optional<std::uint64_t> length) {
    http::ResponseHead h;
    h.status = status;
    if (content_range) h.headers.push_back({"Content-Range", *content_range});
    h.content_length = length;
    return h;
}

// Takes the head by value and returns it, so calls can be nested and the shared exact answer is
// not altered.
http::ResponseHead with(http::ResponseHead h, std::string name, std::string value) {
    h.headers.push_back({std::move(name), std::move(value)});
    return h;
}

TEST(RangeAnswer, OnlyTheBytesAskedForReachThePart) {
    using K = RangeVerdict::Kind;
    const RangeRequest chunk2{45, 59, 100, false};  // chunk 40-59, 5 bytes on disk
    // Same bytes as chunk2, but sent with If-Range. That changes what a 200 means: here the file
    // has changed (Changed), while for chunk2 it is an answer that cannot be used (Reject).
    const RangeRequest resumed = {45, 59, 100, true};
    const RangeRequest single{30, 99, 100, false};  // one-chunk plan, 30 bytes on disk
    // The kind of validator decides which header of the answer is compared: ETag for a quoted tag,
    // Last-Modified for a date.
    const RangeRequest tagged{45, 59, 100, true, "\"v1\""};
    const RangeRequest dated{45, 59, 100, true, "Mon, 01 Jan 2024 00:00:00 GMT"};
    const auto exact = answer(206, "bytes 45-59/100", 15);
    struct Case {
        const char* name;
        http::ResponseHead head;
        RangeRequest request;
        bool promised;
        K want;
        // Bytes to pass over at the start of the body before writing. A 200 sends the file from
        // byte 0, so with 30 bytes on disk the first 30 are skipped.
        std::uint64_t skip;
    };
    // Bytes 45 to 59 are 59 - 45 + 1 = 15, so a length of 9 contradicts the range and is refused,
    // while 45-50 with length 6 is consistent and merely short. W/"v2" against "v1" is a weak tag
    // beside a strong one, which proves no change, so it is written. For dated, the ETag "x" is
    // ignored and only the date counts.
    const std::vector<Case> cases = {
        {"exact 206", answer(206, "bytes 45-59/100", 15), chunk2, true, K::Write, 0},
        {"206, complete length unknown", answer(206, "bytes 45-59/*", std::nullopt), chunk2, true, K::Write, 0},
        {"206 ending early", answer(206, "bytes 45-50/100", 6), chunk2, true, K::Write, 0},
        {"206 from another start", answer(206, "bytes 0-14/100", 15), chunk2, true, K::Reject, 0},
        {"206 past the chunk", answer(206, "bytes 45-70/100", 26), chunk2, true, K::Reject, 0},
        {"206 of another total", answer(206, "bytes 45-59/120", 15), chunk2, true, K::Reject, 0},
        {"206 without Content-Range", answer(206, std::nullopt, 15), chunk2, true, K::Reject, 0},
        {"206 with a length that disagrees", answer(206, "bytes 45-59/100", 9), chunk2, true, K::Reject, 0},
        {"200 html page to a range request", answer(200, std::nullopt, 1234), single, false, K::Reject, 0},
        {"200 where ranges were promised", answer(200, std::nullopt, 100), chunk2, true, K::Reject, 0},
        {"200 to If-Range: file changed", answer(200, std::nullopt, 100), resumed, true, K::Changed, 0},
        {"200 whole file, one-chunk plan", answer(200, std::nullopt, 100), single, false, K::Write, 30},
        {"200 unknown length, one-chunk plan", answer(200, std::nullopt, std::nullopt), single, false, K::Write, 30},
        {"204", answer(204, std::nullopt, 0), chunk2, true, K::Reject, 0},
        {"304", answer(304, std::nullopt, std::nullopt), resumed, true, K::Reject, 0},
        // The 206 must come from the planned version: like is compared with like.
        {"206 of the planned ETag", with(exact, "ETag", "\"v1\""), tagged, true, K::Write, 0},
        {"206 of another ETag", with(exact, "ETag", "\"v2\""), tagged, true, K::Changed, 0},
        {"206 of a weak ETag", with(exact, "ETag", "W/\"v2\""), tagged, true, K::Write, 0},
        {"206 without validators", exact, tagged, true, K::Write, 0},
        {"206 of the planned date", with(with(exact, "ETag", "\"x\""), "Last-Modified", dated.validator.data()), dated,
         true, K::Write, 0},
        {"206 of another date", with(exact, "Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"), dated, true, K::Changed,
         0},
    };
    for (const auto& c : cases) {
        const auto v = check_range_answer(c.head, c.request, c.promised);
        EXPECT_EQ(v.kind, c.want) << c.name << ": " << v.message;
        EXPECT_EQ(v.skip, c.skip) << c.name;
        EXPECT_EQ(v.message.empty(), c.want == K::Write) << c.name;
    }
    // What a 206 covers is what gets written, also when it ends before the chunk does.
    EXPECT_EQ(check_range_answer(answer(206, "bytes 45-50/100", std::nullopt), chunk2, true).last, 50u);
    // The last byte is the file's final one, 99; with 30 bytes skipped, bytes 30 to 99 are left to
    // write.
    EXPECT_EQ(check_range_answer(answer(200, std::nullopt, 100), single, false).last, 99u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A record of split ranges: every range after today's lines, read back as written; a range line
// that is not two ordered numbers makes the record unreadable.
TEST(ResumeRecord, SplitRangesReadBack) {
    // The ranges stand in order of part number and not of offset, so 10-19 comes last as range 5.
    // Sorting them when writing or reading would attach part files to the wrong bytes.
    const ResumeRecord r{.file = "f.bin",
                         .total = 100,
                         .validator = "\"v\"",
                         .ranges = {{0, 9}, {20, 39}, {40, 59}, {60, 79}, {80, 99}, {10, 19}}};
    EXPECT_EQ(resume_record_text(r),
              "file=f.bin\nstatus=InProgress\ntotal_bytes=100\nvalidator=\"v\"\nrange=0-9\nrange=20-39\n"
              "range=40-59\nrange=60-79\nrange=80-99\nrange=10-19\n");
    EXPECT_EQ(parse_resume_record(resume_record_text(r)), r);
    const std::string head = "file=f.bin\nstatus=InProgress\ntotal_bytes=100\n";
    // head alone is a complete record, so the added text is what gets each one refused. In turn:
    // ends swapped, no dash, no first number, not numbers, a mirror after a range, and no closing
    // line feed.
    for (const std::string bad :
         {"range=9-0\n", "range=5\n", "range=-5\n", "range=a-b\n", "range=0-9\nmirror=m\n", "range=0-9"}) {
        EXPECT_FALSE(parse_resume_record(head + bad)) << bad;
    }
}

// Ranges that do not cover the file exactly once, or whose first five do not start where the
// plan's chunks start, are never joined; usable ones take the place of the plan's chunks.
TEST(ResumeRecord, SplitRangesJoinedOnlyWhenTheyCoverTheFileOnce) {
    const std::vector<std::uint64_t> chunks(5, 20);
    const ResumeRecord planned{"f.bin", 100, "\"v\""};
    std::vector<PartOnDisk> parts(7);
    parts[0] = {true, 10};
    parts[5] = {true, 6};  // holds bytes 10..15 of range 5 (10..19)
    parts[6] = {true, 1};
    // Each range starts where a chunk starts (0, 20, 40, 60, 80), but the first and the last stop
    // ten bytes early. Most cases fill the open stretches 10-19 and 90-99, rightly or wrongly.
    const std::vector<ChunkRange> first = {{0, 9}, {20, 39}, {40, 59}, {60, 79}, {80, 89}};
    auto with = [&](std::vector<ChunkRange> more) {
        auto r = first;
        r.insert(r.end(), more.begin(), more.end());
        return ResumeRecord{.file = "f.bin", .total = 100, .validator = "\"v\"", .ranges = r};
    };
    struct Case {
        std::string name;
        ResumeRecord record;
        bool start_over;
    };
    // The gap leaves out byte 10, the overlap has byte 9 twice, and 100 lies past the last
    // position, 99. In the last row the ranges are sound, but range 5 is 10-14 and has room for 5
    // bytes while part 5 holds 6.
    const std::vector<Case> cases = {
        {"covers once", with({{10, 19}, {90, 99}}), false},
        {"a gap", with({{11, 19}, {90, 99}}), true},
        {"an overlap", with({{9, 19}, {90, 99}}), true},
        {"a byte past the file", with({{10, 19}, {90, 100}}), true},
        {"first five moved", ResumeRecord{.file = "f.bin", .total = 100, .ranges = {{0, 19}, {20, 99}}}, true},
        {"a part longer than its range", with({{10, 14}, {15, 19}, {90, 99}}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_resume(c.record, planned, parts, chunks).start_over, c.start_over) << c.name;
        // The expected value hangs on the name of the row, so renaming a case can change what is
        // tested. The two-range record is expected to fail here too, although 0-19 and 20-99 reach
        // every byte, so the function demands more than coverage.
        EXPECT_EQ(ranges_cover_once(c.record.ranges, 100), c.name == "covers once" || c.name.starts_with("a part"))
            << c.name;
    }
}

}  // namespace
}  // namespace velmora
