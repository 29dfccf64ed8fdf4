// Hash verification: which digest is used and what form it must have, how it is compared, the
// Verifying snapshots and cancellation; the digest's part in a whole job (a file already there,
// a digest that can never match); a hash that fails is never a digest.
#include <gtest/gtest.h>

#include <cctype>

#include <functional>
#include <string>
#include <vector>

#include "digest/file_hashing.hpp"
#include "digest/hasher.hpp"
#include "downloader/engine.hpp"
#include "downloader/verify/digest_check.hpp"
#include "downloader/verify/verify.hpp"
#include "engine_fixture.hpp"
#include "snapshot_log.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using test_support::SnapshotLog;
using test_support::TempDir;
using test_support::write_file;

// FIPS 180-4 examples for the message "abc".
const std::string ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The two literals join into 128 digits. They stay in lower case because hash_file's result is
// compared with them character by character; where a message shows capitals, the tests go through
// upper().
const std::string ABC_SHA512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// Mismatch messages print both digests in capitals, so expected texts are built with this. The
// cast to unsigned char is needed because toupper is undefined for a negative char.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// SHA-512 comes first, SHA-256 second; both have the same type, so swapped arguments still
// compile. nullopt leaves a field absent, while "" makes it present but empty, and the tests cover
// both.
Velmora580Download record_with(std::optional<std::string> sha512, std::optional<std::string> sha256) {
    Velmora580Download r;
    r.filename = "abc.bin";
    r.hash_sha512 = std::move(sha512);
    r.hash_sha256 = std::move(sha256);
    return r;
}

// Gives each test its own folder with abc.bin in it, whose three bytes hash to the two constants
// above, and a runtime to drive the asynchronous verification.
class Verification : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = Runtime::create(2, 2);
        // A fatal failure in SetUp keeps the test body from running, so no test reaches a null
        // runtime_.
        ASSERT_TRUE(rt.has_value());
        runtime_ = std::move(rt.value());
        file_ = dir_ / "abc.bin";
        write_file(file_, std::string("abc"));
    }

    // Blocks until run_verification has ended, so the result and the log can be checked straight
    // after the call. The planned byte count is fixed at 3, the length of "abc"; a test that cares
    // about the counts in the snapshots has to call run_verification itself.
    Result<void, DownloadError> verify(const std::filesystem::path& file, const Velmora580Download& record,
                                       SnapshotLog& log, CancellationToken token = {}) {
        return runtime_->block_on(run_verification(runtime_->handle(), file, record, 3, token, log.publisher()));
    }

    // Declared before the runtime and therefore destroyed after it: the folder object outlives the
    // runtime that reads files in it.
    TempDir dir_;
    std::filesystem::path file_;
    std::unique_ptr<Runtime> runtime_;
};

// Collects the percentages hash_file reports.
struct Percents {
    std::vector<std::uint64_t> seen;
    // Called after the value is stored, so a test can act at a known percentage, such as
    // cancelling at the first one. Left empty, it is skipped.
    std::function<void()> after_each;
    // The returned function holds a pointer to this object, so the object must stay where it is
    // for as long as the sink is in use.
    PercentSink sink() {
        return [this](std::uint64_t p) {
            seen.push_back(p);
            if (after_each) after_each();
        };
    }
};

TEST_F(Verification, HashFileGivesLowerCaseHexOfTheChosenAlgorithm) {
    Percents percents;
    const CancellationToken token;
    auto sha256 = hash_file(file_, token, DigestAlgorithm::Sha256, percents.sink());
    ASSERT_TRUE(sha256.has_value());
    EXPECT_EQ(sha256.value(), ABC_SHA256);
    auto sha512 = hash_file(file_, token, DigestAlgorithm::Sha512, percents.sink());
    ASSERT_TRUE(sha512.has_value());
    EXPECT_EQ(sha512.value(), ABC_SHA512);
}

// The read-and-hash core every hashing of a file goes through: where it starts and ends, what
// it reports, how a stop ends it, and that every hasher sees the same bytes.
TEST_F(Verification, HashFileBlocksReadsFromThePositionUpToTheLimitOrTheEnd) {
    const std::string content = enginetest::random_bytes(1000, 3);
    write_file(dir_ / "blocks.bin", content);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t limit;
        // Counts finished blocks, not bytes: 3 stops the read after 3 * 64 = 192 bytes.
        int stop_after_blocks;                // -1: never
        std::optional<std::uint64_t> hashed;  // nullopt: cancelled
    };
    // The limit counts bytes from the starting position, not from the start of the file: offset
    // 100 with limit 250 covers bytes 100 to 349, which is three full blocks and one of 58 bytes.
    // Offset 900 with limit 500 finds only 100 bytes left in the 1000-byte file.
    const Case cases[] = {
        {"the whole file", 0, UINT64_MAX, -1, 1000},
        {"from an offset to the end", 300, UINT64_MAX, -1, 700},
        {"a range ending inside a block", 100, 250, -1, 250},
        {"a limit past the end stops at the end", 900, 500, -1, 100},
        {"a stop after three blocks", 0, UINT64_MAX, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = File::open_read(dir_ / "blocks.bin");
        ASSERT_TRUE(file.has_value());
        // hash_file_blocks takes no offset; it reads on from the file's current position, so the
        // seek has to come first.
        ASSERT_TRUE(file->seek(c.offset).has_value());
        auto sha512 = make_hasher(DigestAlgorithm::Sha512);
        auto sha256 = make_hasher(DigestAlgorithm::Sha256);
        // Plain pointers to hashers owned by the two unique_ptrs above. Both are fed by one pass
        // over the file, and each result is checked on its own further down.
        Hasher* const hashers[] = {sha512.get(), sha256.get()};
        // The buffer's size is the block size, so 64 bytes here decides how many reports a case
        // gives.
        std::vector<std::byte> buffer(64);
        std::vector<std::uint64_t> reported;
        HashReadOptions how;
        how.limit = c.limit;
        // Shares the reported list with the hashed callback below, so it sees how many blocks are
        // already done. The sign test comes first: without it, -1 converted to size_t would be a
        // huge number that only happens to mean never.
        how.stop_requested = [&] {
            return c.stop_after_blocks >= 0 && reported.size() >= std::size_t(c.stop_after_blocks);
        };
        // The value is the running total, not the size of the block: successive calls give 64,
        // 128, 192.
        how.hashed = [&](std::uint64_t n) { reported.push_back(n); };
        auto got = hash_file_blocks(*file, buffer, hashers, how);
        if (!c.hashed) {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().is_interrupted());
            // The third report makes the list three long, and the stop takes effect before a
            // fourth block is hashed.
            EXPECT_EQ(reported, (std::vector<std::uint64_t>{64, 128, 192}));
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(*got, *c.hashed);
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.back(), *c.hashed);
        // Rounds up to whole blocks: 1000 bytes give 1063 / 64 = 16 reports, 250 give 313 / 64 =
        // 4.
        EXPECT_EQ(reported.size(), (*c.hashed + 63) / 64);  // whole blocks but the last
        // Cut from the content in memory, so a read that began at the wrong offset or went past
        // the limit shows up as a different digest.
        const std::string expected = content.substr(c.offset, *c.hashed);
        EXPECT_EQ(sha512->finish_hex().value(), enginetest::sha512_hex(expected));
        // The same kind of hasher fed in one update, so this compares block-wise with whole input.
        // That the algorithm itself is right is checked against the "abc" digests in other tests.
        auto check256 = make_hasher(DigestAlgorithm::Sha256);
        check256->update(reinterpret_cast<const std::byte*>(expected.data()), expected.size());
        EXPECT_EQ(sha256->finish_hex().value(), check256->finish_hex().value());
    }
}

TEST_F(Verification, DigestChoiceAndComparison) {
    // Both wrong digests have the right length and only hexadecimal digits, so a failure comes
    // from the comparison and not from the form of the text.
    const std::string wrong512(128, '0');
    const std::string wrong256(64, 'f');
    struct Case {
        const char* name;
        Velmora580Download record;
        std::string failure;  // empty: verification succeeds
    };
    // A failure text shows the trimmed catalogue digest and the computed one, both in capitals.
    // wrong512 needs no upper() because it is all zeros; wrong256 is all f and does.
    const std::vector<Case> cases = {
        {"both: SHA-512 decides, a wrong SHA-256 does not matter", record_with(ABC_SHA512, wrong256), ""},
        {"both: a wrong SHA-512 fails although SHA-256 is right", record_with(wrong512, ABC_SHA256),
         "Hash mismatch \u2014 expected " + wrong512 + ", got " + upper(ABC_SHA512)},
        {"empty SHA-512 falls back to SHA-256", record_with("", ABC_SHA256), ""},
        {"SHA-256 only, wrong", record_with(std::nullopt, wrong256),
         "Hash mismatch \u2014 expected " + upper(wrong256) + ", got " + upper(ABC_SHA256)},
        {"upper-case catalogue digest matches", record_with(upper(ABC_SHA512), std::nullopt), ""},
        {"white space around the digest is ignored", record_with(" \t" + ABC_SHA512 + "\r\n", std::nullopt), ""},
        {"white space only counts as no SHA-512", record_with("  ", ABC_SHA256), ""},
        {"a digest that is not well formed never matches", record_with(ABC_SHA512.substr(1), ABC_SHA256),
         "Hash mismatch \u2014 expected " + upper(ABC_SHA512.substr(1)) + ", got " + upper(ABC_SHA512)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotLog log;
        const auto r = verify(file_, c.record, log);
        if (c.failure.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), DownloadError::Kind::HashMismatch);
            EXPECT_EQ(r.error().display(), c.failure);
        }
        EXPECT_TRUE(std::filesystem::exists(file_));  // left in place, also after a mismatch
    }
}

// The one choice of digest: which field, and whether its text can prove a file at all.
TEST(DigestChoice, WhichDigestAndWhetherItIsWellFormed) {
    const std::string sha512_upper = upper(ABC_SHA512);
    struct Case {
        const char* name;
        Velmora580Download record;
        std::optional<DigestAlgorithm> chosen;  // nullopt: no digest
        // The chosen field without the white space around it, but with its letter case kept:
        // capitals stay capitals here, and matches() deals with case.
        std::string expected;
        bool well_formed;
    };
    // The choice is made before the form is judged: any SHA-512 that is not blank is chosen, and a
    // malformed one does not fall back to a good SHA-256. The text with a space inside is 64 + 1 +
    // 63 = 128 characters long, as is the one starting with g, so a length check alone would
    // accept both.
    const std::vector<Case> cases = {
        {"none", record_with(std::nullopt, std::nullopt), std::nullopt, "", false},
        {"both empty", record_with("", ""), std::nullopt, "", false},
        {"both white space", record_with(" \t", "\n"), std::nullopt, "", false},
        {"SHA-512", record_with(ABC_SHA512, ABC_SHA256), DigestAlgorithm::Sha512, ABC_SHA512, true},
        {"SHA-512 in capitals, padded", record_with(" " + sha512_upper + "\n", std::nullopt), DigestAlgorithm::Sha512,
         sha512_upper, true},
        {"empty SHA-512: SHA-256", record_with("", ABC_SHA256), DigestAlgorithm::Sha256, ABC_SHA256, true},
        {"SHA-512 one digit short", record_with(ABC_SHA512.substr(1), ABC_SHA256), DigestAlgorithm::Sha512,
         ABC_SHA512.substr(1), false},
        {"SHA-512 with a letter past f", record_with("g" + ABC_SHA512.substr(1), std::nullopt), DigestAlgorithm::Sha512,
         "g" + ABC_SHA512.substr(1), false},
        {"SHA-512 with white space inside", record_with(ABC_SHA512.substr(0, 64) + " " + ABC_SHA512.substr(65), ""),
         DigestAlgorithm::Sha512, ABC_SHA512.substr(0, 64) + " " + ABC_SHA512.substr(65), false},
        {"a SHA-512 given as SHA-256", record_with(std::nullopt, ABC_SHA512), DigestAlgorithm::Sha256, ABC_SHA512,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = digest_check_for(c.record);
        ASSERT_EQ(check.has_value(), c.chosen.has_value());
        // A record without a digest gives no message: having nothing to check against is allowed,
        // while having an unusable digest is reported.
        const auto message = malformed_digest_message(c.record);
        if (!check) {
            EXPECT_FALSE(message.has_value());
            continue;
        }
        EXPECT_EQ(check->algorithm, *c.chosen);
        EXPECT_EQ(check->expected, c.expected);
        EXPECT_EQ(check->well_formed(), c.well_formed);
        EXPECT_EQ(message.has_value(), !c.well_formed);
        // Only a well-formed digest matches anything, and then its own value in any letter case.
        EXPECT_EQ(check->matches(c.chosen == DigestAlgorithm::Sha512 ? ABC_SHA512 : ABC_SHA256), c.well_formed);
        // A malformed digest must not match even its own text: the 127-digit case is asked about
        // those same 127 digits and has to say no.
        EXPECT_FALSE(check->matches(c.expected) && !c.well_formed);
    }
    // All three characters are hexadecimal, so it is the length that is refused. The message names
    // the field and the number of digits it needs.
    EXPECT_EQ(malformed_digest_message(record_with("abc", std::nullopt)),
              "The catalogue's SHA-512 digest is not 128 hexadecimal digits: no download could be verified "
              "against it");
}

// A hash whose platform call failed yields a failure, never text that could pass for a digest;
// finishing twice is such a failure (BCrypt refuses a finished hash; before, its zero-filled
// output was read as the digest).
TEST(HasherTest, AFailedFinishIsAFailureNotADigest) {
    for (const auto algorithm : {DigestAlgorithm::Sha256, DigestAlgorithm::Sha512}) {
        auto hasher = make_hasher(algorithm);
        ASSERT_NE(hasher, nullptr);
        hasher->update(reinterpret_cast<const std::byte*>("abc"), 3);
        const auto first = hasher->finish_hex();
        ASSERT_TRUE(first.has_value()) << first.error();
        // The first finish has to give the right digest, so that the failure below can only come
        // from finishing again.
        EXPECT_EQ(first.value(), algorithm == DigestAlgorithm::Sha512 ? ABC_SHA512 : ABC_SHA256);
        const auto second = hasher->finish_hex();
        EXPECT_FALSE(second.has_value()) << second.value();
    }
}

TEST_F(Verification, NoDigestSucceedsWithoutReadingTheFile) {
    for (const auto& record : {record_with(std::nullopt, std::nullopt), record_with("", "")}) {
        SnapshotLog log;
        // The path leads to no file, so opening it would end in an I/O error; success shows that
        // the missing digest is noticed first.
        const auto r = verify(dir_ / "does-not-exist", record, log);
        EXPECT_TRUE(r.has_value());
        EXPECT_TRUE(log.seen().empty());
    }
}

TEST_F(Verification, MissingFileIsAnIoError) {
    SnapshotLog log;
    // The record needs a digest here: without one, verification succeeds before it touches the
    // file, as the test above shows.
    const auto r = verify(dir_ / "gone.bin", record_with(ABC_SHA512, std::nullopt), log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::Io);
    EXPECT_EQ(r.error().display(), "I/O error: " + test_support::missing_file_text());
}

// A sparse file: its reads cost no disk space.
std::filesystem::path sparse_file(const TempDir& dir, std::uint64_t size) {
    const auto path = dir / "sparse.bin";
    write_file(path, std::string());
    // resize_file only works on an existing file, hence the empty write before it. The added range
    // reads as zeros.
    std::filesystem::resize_file(path, size);
    return path;
}

TEST_F(Verification, HashingReportsItsShareInStepsOfFivePercent) {
    // Each read is a quarter of a percent, so every 20th read lands exactly on a multiple of five
    // and no step is skipped.
    const auto path = sparse_file(dir_, 100ull * 1024 * 1024);  // 400 reads of 256 KiB
    Percents percents;
    ASSERT_TRUE(hash_file(path, CancellationToken{}, DigestAlgorithm::Sha256, percents.sink()).has_value());
    std::vector<std::uint64_t> steps;
    for (std::uint64_t p = 5; p <= 100; p += 5) steps.push_back(p);
    EXPECT_EQ(percents.seen, steps);

    // One read covering every step reports only the percentage reached; an empty file nothing.
    Percents small;
    // The three bytes arrive in one read, which takes the share from 0 to 100 at once; the steps
    // between are not reported one by one.
    ASSERT_TRUE(hash_file(file_, CancellationToken{}, DigestAlgorithm::Sha512, small.sink()).has_value());
    EXPECT_EQ(small.seen, std::vector<std::uint64_t>{100});
    Percents empty;
    write_file(dir_ / "empty.bin", std::string());
    ASSERT_TRUE(hash_file(dir_ / "empty.bin", CancellationToken{}, DigestAlgorithm::Sha512, empty.sink()).has_value());
    EXPECT_TRUE(empty.seen.empty());
}

TEST_F(Verification, SnapshotsCarryThePercentageInSpeed) {
    const auto path = sparse_file(dir_, 100ull * 1024 * 1024);
    SnapshotLog log;
    constexpr std::uint64_t planned = 123456789;  // shown as done and total, whatever the file
    // Called directly because the verify helper would pass 3 as the planned size. The digest of 64
    // zeros is well formed, so hashing runs to the end before the comparison fails.
    const auto r =
        runtime_->block_on(run_verification(runtime_->handle(), path, record_with(std::nullopt, std::string(64, '0')),
                                            planned, CancellationToken{}, log.publisher()));
    ASSERT_FALSE(r.has_value());  // the digest is made up: only the snapshots matter here
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::HashMismatch);
    const auto seen = log.seen();
    // One snapshot for each step of five percent: 100 / 5 = 20.
    ASSERT_EQ(seen.size(), 20u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].status, DownloadStatus::Tag::Verifying);
        // During verification the speed field holds a percentage, not bytes per second: 5 for the
        // first snapshot, 100 for the last.
        EXPECT_EQ(seen[i].speed, 5.0 * static_cast<double>(i + 1));
        EXPECT_EQ(seen[i].bytes_done, planned);
        EXPECT_EQ(seen[i].bytes_total, planned);
        EXPECT_EQ(seen[i].eta_secs, 0.0);
        EXPECT_TRUE(seen[i].chunks.empty());
        EXPECT_FALSE(seen[i].message.has_value());
    }
}

TEST_F(Verification, CancellationEndsHashingAndKeepsTheFile) {
    const auto path = sparse_file(dir_, 64ull * 1024 * 1024);
    CancellationToken token;
    Percents percents;
    // Cancels from inside the progress callback, while hash_file is still running. With 256 KiB
    // reads the file takes 256 of them, and the 13th is the first to pass 5 percent (13 / 256 is
    // about 5.08).
    percents.after_each = [&token] { token.cancel(); };  // at 5 percent
    auto r = hash_file(path, token, DigestAlgorithm::Sha512, percents.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(r.error().text, "cancelled");
    // No report follows the cancelled one, so hashing ended before 10 percent.
    EXPECT_EQ(percents.seen, std::vector<std::uint64_t>{5});

    SnapshotLog async_log;
    // The token is already cancelled, and passing it by value keeps that state. The file holds
    // zeros, so without the stop this would end as HashMismatch; instead the interrupted read
    // turns into the Cancelled kind.
    const auto rr = verify(path, record_with(ABC_SHA512, std::nullopt), async_log, token);
    ASSERT_FALSE(rr.has_value());
    EXPECT_EQ(rr.error().kind(), DownloadError::Kind::Cancelled);
    EXPECT_EQ(rr.error().display(), "Download was cancelled");
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velmora

namespace velmora::enginetest {
namespace {

// The digest in a whole job. An empty (or blank) digest is no digest: it cannot prove an
// unrelated file already under the installer's name, which is downloaded over. A digest that is
// not well formed could never match: the job fails at once, before any transfer, and leaves the
// folder as it was.
TEST_F(EngineTest, OnlyAWellFormedDigestProvesAFileAndAMalformedOneFailsAtOnce) {
    const std::string content = random_bytes(300000, 9);
    server.set_file("/digest.bin", content);
    // Of the catalogue's size, so that only the digest can tell it from the installer.
    const std::string unrelated = random_bytes(content.size(), 10);
    struct Case {
        const char* name;
        std::optional<std::string> sha512;
        std::optional<std::string> failure;  // nullopt: downloaded over the unrelated file
    };
    // The failures are built from records of size 0 although the job's record carries the real
    // size: the message depends on the digest alone. "0123abcd" fails by its length, the 128 x
    // characters by their digits.
    const std::vector<Case> cases = {
        {"empty", std::string(), std::nullopt},
        {"blank", std::string(" \t "), std::nullopt},
        {"too short", std::string("0123abcd"), malformed_digest_message(record("digest.bin", 0, "0123abcd"))},
        {"not hex", std::string(128, 'x'), malformed_digest_message(record("digest.bin", 0, std::string(128, 'x')))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because a successful case leaves the downloaded content
        // under this name.
        write_file(dir / "digest.bin", unrelated);
        // Without this, requests made by an earlier case would count against the later ones that
        // must make none.
        server.clear_log();
        auto r =
            start(record("digest.bin", static_cast<std::int64_t>(content.size()), c.sha512), server.url("/digest.bin"));
        ASSERT_TRUE(r->wait_final());
        const auto last = r->job->snapshot();
        if (!c.failure) {
            EXPECT_EQ(last.status, Tag::Done) << last.message.value_or("");
            // Done alone is not enough, since accepting the file already there would end the same
            // way; the message and the content tell the two apart.
            EXPECT_NE(last.message, ALREADY_THERE_MESSAGE);
            EXPECT_TRUE(read_file(dir / "digest.bin") == content);
        } else {
            ASSERT_TRUE(c.failure.has_value());
            EXPECT_EQ(last.status, Tag::Failed);
            EXPECT_EQ(last.message, *c.failure);
            EXPECT_TRUE(server.requests_for("/digest.bin").empty());
            // The failure is final at once: a malformed digest stays malformed, so no retry is
            // announced.
            EXPECT_TRUE(retry_messages(*r).empty());
            EXPECT_TRUE(read_file(dir / "digest.bin") == unrelated);
        }
        // In both outcomes only the installer's name remains, with no part file or resume record
        // beside it.
        EXPECT_EQ(files_in_dir(), std::set<std::string>{"digest.bin"});
    }
}

}  // namespace
}  // namespace velmora::enginetest
