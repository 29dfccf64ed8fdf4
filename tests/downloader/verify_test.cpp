// Hash verification: which digest is used, how it is compared, the Verifying snapshots and
// cancellation.
#include <gtest/gtest.h>

#include <cctype>

#include <functional>
#include <string>
#include <vector>

#include "downloader/verify/verify.hpp"
#include "snapshot_log.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using test_support::SnapshotLog;
using test_support::TempDir;
using test_support::write_file;

// FIPS 180-4 examples for the message "abc".
const std::string ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string ABC_SHA512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

Velmora580Download record_with(std::optional<std::string> sha512, std::optional<std::string> sha256) {
    Velmora580Download r;
    r.filename = "abc.bin";
    r.hash_sha512 = std::move(sha512);
    r.hash_sha256 = std::move(sha256);
    return r;
}

class Verification : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = Runtime::create(2, 2);
        ASSERT_TRUE(rt.has_value());
        runtime_ = std::move(rt.value());
        file_ = dir_ / "abc.bin";
        write_file(file_, std::string("abc"));
    }

    Result<void, DownloadError> verify(const std::filesystem::path& file, const Velmora580Download& record,
                                       SnapshotLog& log, CancellationToken token = {}) {
        return runtime_->block_on(run_verification(runtime_->handle(), file, record, 3, token, log.publisher()));
    }

    TempDir dir_;
    std::filesystem::path file_;
    std::unique_ptr<Runtime> runtime_;
};

// Collects the percentages hash_file reports.
struct Percents {
    std::vector<std::uint64_t> seen;
    std::function<void()> after_each;
    CountSink sink() {
        return [this](std::uint64_t p) {
            seen.push_back(p);
            if (after_each) after_each();
        };
    }
};

TEST_F(Verification, HashFileGivesLowerCaseHexOfTheChosenAlgorithm) {
    Percents percents;
    const CancellationToken token;
    auto sha256 = hash_file(file_, token, "sha256", percents.sink());
    ASSERT_TRUE(sha256.has_value());
    EXPECT_EQ(sha256.value(), ABC_SHA256);
    auto sha512 = hash_file(file_, token, "sha512", percents.sink());
    ASSERT_TRUE(sha512.has_value());
    EXPECT_EQ(sha512.value(), ABC_SHA512);
    // Anything but exactly "sha512" means SHA-256.
    auto other = hash_file(file_, token, "SHA512", percents.sink());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other.value(), ABC_SHA256);
}

TEST_F(Verification, DigestChoiceAndComparison) {
    const std::string wrong512(128, '0');
    const std::string wrong256(64, 'f');
    struct Case {
        const char* name;
        Velmora580Download record;
        std::string failure;  // empty: verification succeeds
    };
    const std::vector<Case> cases = {
        {"both: SHA-512 decides, a wrong SHA-256 does not matter", record_with(ABC_SHA512, wrong256), ""},
        {"both: a wrong SHA-512 fails although SHA-256 is right", record_with(wrong512, ABC_SHA256),
         "Hash mismatch \u2014 expected " + wrong512 + ", got " + upper(ABC_SHA512)},
        {"empty SHA-512 falls back to SHA-256", record_with("", ABC_SHA256), ""},
        {"SHA-256 only, wrong", record_with(std::nullopt, wrong256),
         "Hash mismatch \u2014 expected " + upper(wrong256) + ", got " + upper(ABC_SHA256)},
        {"upper-case catalogue digest matches", record_with(upper(ABC_SHA512), std::nullopt), ""},
        {"a trailing space is never trimmed", record_with(ABC_SHA512 + " ", std::nullopt),
         "Hash mismatch \u2014 expected " + upper(ABC_SHA512) + " , got " + upper(ABC_SHA512)},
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

TEST_F(Verification, NoDigestSucceedsWithoutReadingTheFile) {
    for (const auto& record : {record_with(std::nullopt, std::nullopt), record_with("", "")}) {
        SnapshotLog log;
        const auto r = verify(dir_ / "does-not-exist", record, log);
        EXPECT_TRUE(r.has_value());
        EXPECT_TRUE(log.seen().empty());
    }
}

TEST_F(Verification, MissingFileIsAnIoError) {
    SnapshotLog log;
    const auto r = verify(dir_ / "gone.bin", record_with(ABC_SHA512, std::nullopt), log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::Io);
    EXPECT_EQ(r.error().display(), "I/O error: " + test_support::missing_file_text());
}

// A sparse file: its reads cost no disk space.
std::filesystem::path sparse_file(const TempDir& dir, std::uint64_t size) {
    const auto path = dir / "sparse.bin";
    write_file(path, std::string());
    std::filesystem::resize_file(path, size);
    return path;
}

TEST_F(Verification, HashingReportsItsShareInStepsOfFivePercent) {
    const auto path = sparse_file(dir_, 100ull * 1024 * 1024);  // 400 reads of 256 KiB
    Percents percents;
    ASSERT_TRUE(hash_file(path, CancellationToken{}, "sha256", percents.sink()).has_value());
    std::vector<std::uint64_t> steps;
    for (std::uint64_t p = 5; p <= 100; p += 5) steps.push_back(p);
    EXPECT_EQ(percents.seen, steps);

    // One read covering every step reports only the percentage reached; an empty file nothing.
    Percents small;
    ASSERT_TRUE(hash_file(file_, CancellationToken{}, "sha512", small.sink()).has_value());
    EXPECT_EQ(small.seen, std::vector<std::uint64_t>{100});
    Percents empty;
    write_file(dir_ / "empty.bin", std::string());
    ASSERT_TRUE(hash_file(dir_ / "empty.bin", CancellationToken{}, "sha512", empty.sink()).has_value());
    EXPECT_TRUE(empty.seen.empty());
}

TEST_F(Verification, SnapshotsCarryThePercentageInSpeed) {
    const auto path = sparse_file(dir_, 100ull * 1024 * 1024);
    SnapshotLog log;
    constexpr std::uint64_t planned = 123456789;  // shown as done and total, whatever the file
    const auto r =
        runtime_->block_on(run_verification(runtime_->handle(), path, record_with(std::nullopt, std::string(64, '0')),
                                            planned, CancellationToken{}, log.publisher()));
    ASSERT_FALSE(r.has_value());  // the digest is made up: only the snapshots matter here
    EXPECT_EQ(r.error().kind(), DownloadError::Kind::HashMismatch);
    const auto seen = log.seen();
    ASSERT_EQ(seen.size(), 20u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].status, DownloadStatus::Tag::Verifying);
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
    percents.after_each = [&token] { token.cancel(); };  // at 5 percent
    auto r = hash_file(path, token, "sha512", percents.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(r.error().text, "cancelled");
    EXPECT_EQ(percents.seen, std::vector<std::uint64_t>{5});

    SnapshotLog async_log;
    const auto rr = verify(path, record_with(ABC_SHA512, std::nullopt), async_log, token);
    ASSERT_FALSE(rr.has_value());
    EXPECT_EQ(rr.error().kind(), DownloadError::Kind::Cancelled);
    EXPECT_EQ(rr.error().display(), "Download was cancelled");
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velmora
