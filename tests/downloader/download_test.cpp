// Whole downloads against the loopback server: the happy path with its requests, files and
// snapshot phases, both backends, resuming from part files, servers that ignore ranges, short
// bodies, tiny files, dropped and stalled connections, a digest-less file and a digest mismatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "downloader/parts/paths.hpp"
#include "downloader/parts/resume_state.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

class DownloadTest : public EngineTest {};

TEST_F(DownloadTest, FiveChunksAssembledVerifiedAndCleanedUp) {
    const std::string content = random_bytes(1048576 + 3);
    server.set_file("/f.bin", content);
    auto r = start(record("f.bin", 0, sha512_hex(content)), server.url("/f.bin"));
    ASSERT_TRUE(r->wait_final());

    const auto final = r->snapshots().back();
    EXPECT_EQ(final.status, Tag::Done);
    EXPECT_EQ(final.bytes_done, content.size());
    EXPECT_EQ(final.bytes_total, content.size());
    EXPECT_TRUE(final.chunks.empty());
    EXPECT_EQ(read_file(dir / "f.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"f.bin"});

    // HEAD told size and range support: no probe GET, one GET per chunk with its exact range.
    auto log = server.requests_for("/f.bin");
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& q) { return q.method == "HEAD"; }), 1);
    auto ranges = ranges_seen("/f.bin");
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-209714", "bytes=209715-419429", "bytes=419430-629144",
                                                "bytes=629145-838859", "bytes=838860-1048578"}));

    // Verifying shows only when hashing still has bytes left once the parts are combined.
    auto phases = r->phases();
    if (phases.size() == 3) phases.insert(phases.begin() + 2, Tag::Verifying);
    EXPECT_EQ(phases, (std::vector<Tag>{Tag::Downloading, Tag::Assembling, Tag::Verifying, Tag::Done}));
    const auto first = r->snapshots().front();
    EXPECT_EQ(first.bytes_done, 0u);
    EXPECT_EQ(first.chunks.size(), 5u);
    EXPECT_EQ(first.chunks[4].size, 209715u + 4);
    EXPECT_EQ(first.speed, 0.0);
    EXPECT_TRUE(std::isinf(first.eta_secs));
    // Verification reports its share in `speed`, the full size as done and total; no figure
    // ever passes the total.
    for (const auto& s : r->snapshots()) {
        EXPECT_LE(s.bytes_done, s.bytes_total);
        if (s.status == Tag::Verifying) {
            EXPECT_EQ(s.bytes_done, content.size());
            EXPECT_LE(s.speed, 100.0);
        }
    }
}

TEST_F(DownloadTest, WithoutADigestTheFileGoesFromAssemblingToDone) {
    const std::string content = random_bytes(3 * 1048576 + 1, 12);
    server.set_file("/plain.bin", content);
    auto r = start(record("plain.bin", 0, std::nullopt), server.url("/plain.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->phases(), (std::vector<Tag>{Tag::Downloading, Tag::Assembling, Tag::Done}));
    EXPECT_EQ(read_file(dir / "plain.bin"), content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"plain.bin"});
}

TEST_F(DownloadTest, LaterDownloadingSnapshotsCarryTheMeasuredSpeed) {
    const std::string content = random_bytes(500000, 11);
    // About half a second per chunk, so that several snapshots fall inside the transfer.
    server.set_file("/slow.bin", content, {.behaviour = {.body_bytes_per_second = 200000}});
    EngineSettings s = settings();
    s.snapshot_interval = 20ms;
    auto r = start(record("slow.bin", 0, std::nullopt), server.url("/slow.bin"), false, {}, s);
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done);

    std::vector<ProgressSnapshot> downloading;
    for (const auto& snap : r->snapshots()) {
        if (snap.status == Tag::Downloading) downloading.push_back(snap);
    }
    ASSERT_GE(downloading.size(), 2u);
    EXPECT_EQ(downloading.front().speed, 0.0);
    for (std::size_t i = 1; i < downloading.size(); ++i) {
        const auto& later = downloading[i];
        SCOPED_TRACE(i);
        EXPECT_GT(later.bytes_done, 0u);
        EXPECT_GT(later.speed, 0.0);
        EXPECT_TRUE(std::isfinite(later.eta_secs));
        EXPECT_GE(later.eta_secs, 0.0);
        // The time left is the rest of the file at the speed shown.
        EXPECT_NEAR(later.eta_secs, static_cast<double>(later.bytes_total - later.bytes_done) / later.speed,
                    1e-9 * later.eta_secs + 1e-12);
        EXPECT_GE(later.bytes_done, downloading[i - 1].bytes_done);
    }
}

TEST_F(DownloadTest, BothBackendsSendTheSameRequestsAndLeaveTheSameFiles) {
    const std::string content = random_bytes(300000, 7);
    server.set_file("/same.bin", content);
    std::vector<std::vector<std::string>> requests;
    std::vector<std::vector<Tag>> phases;
    for (bool azure : {false, true}) {
        server.clear_log();
        auto r = start(record("same.bin", 300000, sha512_hex(content)), server.url("/same.bin"), azure);
        ASSERT_TRUE(r->wait_final());
        EXPECT_EQ(read_file(dir / "same.bin"), content);
        EXPECT_EQ(files_in_dir(), std::set<std::string>{"same.bin"});
        std::vector<std::string> seen;
        for (const auto& q : server.requests()) {
            seen.push_back(q.method + " " + q.target + " " + q.header("Range").value_or("") + " " +
                           q.header("User-Agent").value_or(""));
        }
        std::sort(seen.begin(), seen.end());
        requests.push_back(seen);
        // Whether Verifying shows depends on how far hashing had come when the copy ended.
        auto seen_phases = r->phases();
        seen_phases.erase(std::remove(seen_phases.begin(), seen_phases.end(), Tag::Verifying), seen_phases.end());
        phases.push_back(seen_phases);
        fs::remove(dir / "same.bin");
    }
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(phases[0], phases[1]);

    // A failing transfer shows the same texts with either backend.
    std::vector<std::string> messages;
    for (bool azure : {false, true}) {
        auto s = settings();
        // The first job's failures must not open the second job's breaker.
        s.breaker = std::make_shared<CircuitBreaker>();
        auto r = start(record("gone.bin", 10, std::nullopt), server.url("/gone.bin"), azure, {}, s);
        ASSERT_TRUE(r->wait_final());
        messages.push_back(r->snapshots().back().message.value_or(""));
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(messages[0].rfind("Network error: HTTP status client error (404 Not Found) for url (", 0), 0u)
        << messages[0];
}

TEST_F(DownloadTest, ResumesFromPartFilesWithExactRanges) {
    const std::string content = random_bytes(100000, 3);  // chunks of 20000 bytes
    server.set_file("/r.bin", content);
    write_file(dir / "r.bin.download_info", resume_record_text({"r.bin", content.size(), ""}));
    write_file(dir / "r.bin.part0", content.substr(0, 1000));
    write_file(dir / "r.bin.part2", content.substr(40000, 20000));  // complete
    write_file(dir / "r.bin.part4", content.substr(80000, 10));
    // Left over from an older plan with more chunks: neither measured nor combined here, and
    // left where it is.
    const std::string leftover = random_bytes(3000, 4);
    write_file(dir / "r.bin.part5", leftover);
    auto r = start(record("r.bin", 0, sha512_hex(content)), server.url("/r.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done);
    EXPECT_EQ(read_file(dir / "r.bin"), content);
    EXPECT_EQ(read_file(dir / "r.bin.part5"), leftover);
    EXPECT_EQ(files_in_dir(), (std::set<std::string>{"r.bin", "r.bin.part5"}));

    auto ranges = ranges_seen("/r.bin");
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000-19999", "bytes=20000-39999", "bytes=60000-79999",
                                                "bytes=80010-99999"}));
    const auto first = r->snapshots().front();
    EXPECT_EQ(first.status, Tag::Downloading);
    EXPECT_EQ(first.bytes_done, 1000u + 20000 + 10);
    EXPECT_TRUE(first.chunks[2].complete);
    EXPECT_FALSE(first.chunks[0].complete);
    EXPECT_EQ(first.chunks.size(), 5u);
}

// After a resume the speed is what arrives now: the bytes found on disk once showed as gigabytes a
// second and a second left. Each connection gets at most 20 000 bytes a second here, so five can
// never show more than 100 000 (twice that is slack for the timing); counting the 1 950 000 bytes on
// disk would show millions.
TEST_F(DownloadTest, ResumedTransferShowsTheSpeedOfWhatArrivesNow) {
    const std::string content = random_bytes(2000000, 21);  // chunks of 400000 bytes
    test_support::FileOptions slow;
    slow.behaviour.body_bytes_per_second = 20000;
    server.set_handler("/slow.bin", [content, slow](const test_support::RecordedRequest& q) {
        return test_support::file_response(q, content,
                                           q.header("Range") == "bytes=0-0" ? test_support::FileOptions{} : slow);
    });
    write_file(dir / "slow.bin.download_info", resume_record_text({"slow.bin", content.size(), ""}));
    for (std::size_t i = 0; i < 5; ++i) {
        write_file(dir / ("slow.bin.part" + std::to_string(i)), content.substr(i * 400000, 390000));
    }
    auto s = settings();
    s.snapshot_interval = 50ms;
    auto r = start(record("slow.bin", 0, sha512_hex(content)), server.url("/slow.bin"), false, {}, s);
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(read_file(dir / "slow.bin"), content);
    int measured = 0;
    for (const auto& snap : r->snapshots()) {
        if (snap.status != Tag::Downloading || snap.speed <= 0) continue;
        ++measured;
        EXPECT_LE(snap.speed, 200000.0) << "at " << snap.bytes_done << " bytes";
        // The time left follows from that speed: at least what is left at the cap.
        EXPECT_GE(snap.eta_secs, static_cast<double>(content.size() - snap.bytes_done) / 200000.0);
    }
    EXPECT_GE(measured, 2);
}

TEST_F(DownloadTest, FailedSnapshotKeepsTheFiguresOfTheLastOne) {
    // One chunk (no range support). The first transfer gets 4000 bytes, then every transfer is
    // answered 503: five fruitless attempts later the job fails for good. (The size probes keep
    // working; one counted failure per attempt leaves the breaker closed until the end.)
    const std::string content = random_bytes(100000, 15);
    const test_support::FileOptions no_ranges{.ignore_ranges = true, .accept_ranges = std::nullopt};
    auto transfers = std::make_shared<std::atomic<int>>(0);
    server.set_handler("/gone.bin", [content, no_ranges, transfers](const test_support::RecordedRequest& q) {
        if (q.method == "HEAD" || q.header("Range") == "bytes=0-0")
            return test_support::file_response(q, content, no_ranges);
        if (transfers->fetch_add(1) == 0) {
            auto cut = no_ranges;
            cut.behaviour.drop_after_body_bytes = 4000;
            return test_support::file_response(q, content, cut);
        }
        return test_support::Response{.status = 503};
    });
    auto s = settings();
    s.snapshot_interval = 0ms;
    auto r = start(record("gone.bin", 0, std::nullopt), server.url("/gone.bin"), false, {}, s);
    ASSERT_TRUE(r->wait_final());
    const auto seen = r->snapshots();
    ASSERT_GE(seen.size(), 2u);
    const auto& last = seen.back();
    const auto& before = seen[seen.size() - 2];
    EXPECT_EQ(last.status, Tag::Failed);
    EXPECT_EQ(last.message, "Network error: HTTP status server error (503 Service Unavailable) for url (" +
                                server.url("/gone.bin") + ")");
    EXPECT_EQ(transfers->load(), 6);
    // Everything but the status and the message is the last snapshot's ...
    EXPECT_EQ(before.status, Tag::Downloading);
    EXPECT_EQ(last.chunks, before.chunks);
    EXPECT_EQ(last.bytes_done, before.bytes_done);
    EXPECT_EQ(last.bytes_total, before.bytes_total);
    EXPECT_EQ(last.speed, before.speed);
    EXPECT_EQ(last.eta_secs, before.eta_secs);
    // ... which shows the 4000 bytes kept from the first transfer.
    EXPECT_EQ(last.bytes_done, 4000u);
    EXPECT_EQ(last.bytes_total, content.size());
    EXPECT_EQ(last.chunks, (std::vector<ChunkTelemetry>{{0, 4000, content.size(), false}}));
}

TEST_F(DownloadTest, ServersThatIgnoreRangesStillYieldTheExactFile) {
    const std::string content = random_bytes(200000, 11);
    // Announces ranges on HEAD but answers every GET with 200 and the whole file: each of the five
    // workers must keep only its own slice.
    server.set_file("/liar.bin", content, {.ignore_ranges = true});
    auto r = start(record("liar.bin", 0, sha512_hex(content)), server.url("/liar.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done) << r->snapshots().back().message.value_or("");
    EXPECT_EQ(read_file(dir / "liar.bin"), content);

    // No range support at all: one chunk; a resumed part skips what it already holds.
    server.set_file("/plain.bin", content, {.ignore_ranges = true, .accept_ranges = std::nullopt});
    write_file(dir / "plain.bin.download_info", resume_record_text({"plain.bin", content.size(), ""}));
    write_file(dir / "plain.bin.part0", content.substr(0, 1234));
    auto p = start(record("plain.bin", 0, sha512_hex(content)), server.url("/plain.bin"));
    ASSERT_TRUE(p->wait_final());
    EXPECT_EQ(p->snapshots().back().status, Tag::Done) << p->snapshots().back().message.value_or("");
    EXPECT_EQ(read_file(dir / "plain.bin"), content);
    EXPECT_EQ(ranges_seen("/plain.bin"), (std::vector<std::string>{"bytes=0-0", "bytes=1234-199999"}));
    EXPECT_EQ(p->snapshots().front().chunks.size(), 1u);
    // Only the bytes received in this attempt are counted on top of the part's length.
    EXPECT_EQ(p->snapshots().front().bytes_done, 1234u);
}

TEST_F(DownloadTest, BodyEndingShortIsRetriedNotAssembled) {
    const std::string content = random_bytes(50000, 5);
    auto shortened = std::make_shared<std::atomic<bool>>(false);
    server.set_handler("/short.bin", [content, shortened](const test_support::RecordedRequest& q) {
        auto resp = test_support::file_response(q, content, {});
        if (q.method == "GET" && q.header("Range") == "bytes=0-9999" && !shortened->exchange(true)) {
            // Ends cleanly, 10 bytes before what its Content-Range promised (no Content-Length to
            // tell). A Content-Range that itself ends early is a short answer, continued instead.
            resp.body.resize(resp.body.size() - 10);
            resp.omit_content_length = true;
        }
        return resp;
    });
    auto r = start(record("short.bin", 0, sha512_hex(content)), server.url("/short.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done) << r->snapshots().back().message.value_or("");
    EXPECT_EQ(read_file(dir / "short.bin"), content);
    bool retried = false;
    for (const auto& s : r->snapshots()) {
        if (s.status.tag == Tag::Retrying) {
            retried = true;
            EXPECT_EQ(s.message, "Network error: error decoding response body");
        }
    }
    EXPECT_TRUE(retried);
}

TEST_F(DownloadTest, FilesShorterThanFiveBytesUseOneChunk) {
    server.set_file("/tiny.bin", "abc");
    auto r = start(record("tiny.bin", 3, sha512_hex("abc")), server.url("/tiny.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done) << r->snapshots().back().message.value_or("");
    EXPECT_EQ(read_file(dir / "tiny.bin"), "abc");
    EXPECT_EQ(ranges_seen("/tiny.bin"), std::vector<std::string>{"bytes=0-2"});
}

TEST_F(DownloadTest, DroppedAndStalledConnectionsRecoverOnRetry) {
    const std::string content = random_bytes(400000, 9);
    server.set_file("/drop.bin", content, {.behaviour = {.drop_after_body_bytes = 30000}, .misbehave_times = 5});
    // Every change of the ledger is published at once.
    auto eager = settings();
    eager.snapshot_interval = 0ms;
    auto d = start(record("drop.bin", 0, sha512_hex(content)), server.url("/drop.bin"), false, {}, eager);
    ASSERT_TRUE(d->wait_final());
    EXPECT_EQ(d->snapshots().back().status, Tag::Done) << d->snapshots().back().message.value_or("");
    EXPECT_EQ(read_file(dir / "drop.bin"), content);
    // The failed attempt had gained bytes: the notice shows attempt 0 and one second.
    bool progress_notice = false;
    for (const auto& s : d->snapshots()) progress_notice |= s.status == DownloadStatus::retrying(0, 1);
    EXPECT_TRUE(progress_notice);

    // A body that stalls longer than the client's read time-out breaks off and is resumed.
    server.set_file("/stall.bin", content,
                    {.behaviour = {.stall_in_body = 3s, .stall_at_body_byte = 1000}, .misbehave_times = 1});
    auto s = start(record("stall.bin", 0, sha512_hex(content)), server.url("/stall.bin"));
    ASSERT_TRUE(s->wait_final());
    EXPECT_EQ(s->snapshots().back().status, Tag::Done) << s->snapshots().back().message.value_or("");
    EXPECT_EQ(read_file(dir / "stall.bin"), content);
}

TEST_F(DownloadTest, BytesGainedCountAsProgressEvenWhenNoSnapshotShowedThem) {
    // Snapshots are published only at the start of an attempt here: the dropped connections'
    // bytes never reach the screen before the attempt fails, yet they are progress.
    const std::string content = random_bytes(400000, 21);
    server.set_file("/quiet.bin", content, {.behaviour = {.drop_after_body_bytes = 30000}, .misbehave_times = 5});
    auto quiet = settings();
    quiet.snapshot_interval = std::chrono::hours(1);
    auto r = start(record("quiet.bin", 0, sha512_hex(content)), server.url("/quiet.bin"), false, {}, quiet);
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->snapshots().back().status, Tag::Done) << r->snapshots().back().message.value_or("");
    EXPECT_EQ(read_file(dir / "quiet.bin"), content);
    std::vector<DownloadStatus> notices;
    for (const auto& s : r->snapshots()) {
        if (s.status.tag == Tag::Retrying) notices.push_back(s.status);
    }
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(), DownloadStatus::retrying(0, 1));
}

TEST_F(DownloadTest, HashMismatchFailsAtOnceAndLeavesAnEarlierFileUntouched) {
    const std::string content = random_bytes(20000, 13);
    server.set_file("/bad.bin", content);
    write_file(dir / "bad.bin", "the copy that was there before");
    const std::string wrong(128, 'a');
    auto r = start(record("bad.bin", 0, wrong), server.url("/bad.bin"));
    ASSERT_TRUE(r->wait_final());
    const auto last = r->snapshots().back();
    EXPECT_EQ(last.status, Tag::Failed);
    std::string upper = sha512_hex(content);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(last.message, "Hash mismatch \u2014 expected " + std::string(128, 'A') + ", got " + upper);
    for (const auto& s : r->snapshots()) EXPECT_NE(s.status.tag, Tag::Retrying);
    auto log = server.requests_for("/bad.bin");
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& q) { return q.method == "HEAD"; }), 1);
    // The bad bytes are deleted with the parts and the record; the earlier file keeps its name.
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"bad.bin"});
    EXPECT_EQ(read_file(dir / "bad.bin"), "the copy that was there before");
}

}  // namespace
}  // namespace velmora::enginetest
