// A job with several mirrors against loopback servers: it moves on at once from a mirror that
// refuses connections, answers 4xx or has its breaker open; it moves on after the retries of one
// that keeps failing, keeping the bytes on disk only when a digest will check the joined file;
// and when every mirror fails it ends with the last one's error, as a job with one mirror does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "circuit_breaker/breaker_registry.hpp"
#include "downloader/parts/resume_state.hpp"
#include "downloader/plan/chunk_plan.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

// A URL on a port where nothing listens: connecting to it is refused.
std::string refused_url(std::string_view path) {
    test_support::TestServer gone;
    return gone.url(path);
}

class MirrorFailoverTest : public EngineTest {
protected:
    // Settings with a breaker per server, as the program has.
    EngineSettings per_server_settings() {
        EngineSettings s = settings();
        s.breaker = registry;
        return s;
    }

    std::shared_ptr<Recorder> start_mirrors(const Velmora580Download& rec, std::vector<std::string> mirrors,
                                            std::optional<EngineSettings> s = std::nullopt) {
        auto r = std::make_shared<Recorder>();
        std::lock_guard lock(r->mutex);
        r->job = start_download(rec, std::move(mirrors), dir, RepaintHook([r] { r->published(); }), rt->handle(), false,
                                s ? *s : per_server_settings());
        return r;
    }

    // Serves `content` under `etag` on `on`, adding the body bytes of every GET to `served`.
    static void serve(test_support::TestServer& on, const std::string& path, const std::string& content,
                      std::string etag, std::shared_ptr<std::atomic<std::uint64_t>> served) {
        on.set_handler(path, [&content, etag, served](const test_support::RecordedRequest& q) {
            auto resp = test_support::file_response(q, content, {});
            resp.headers.emplace_back("ETag", etag);
            if (q.method == "GET") served->fetch_add(resp.body.size());
            return resp;
        });
    }

    static std::vector<std::string> ranges_on(const test_support::TestServer& on, std::string_view path) {
        std::vector<std::string> out;
        for (const auto& r : on.requests_for(path)) {
            if (r.method == "GET") out.push_back(r.header("Range").value_or("(none)"));
        }
        return out;
    }

    std::shared_ptr<BreakerRegistry> registry = std::make_shared<BreakerRegistry>();
    test_support::TestServer second;
};

// Each row makes the first mirror unusable in one way; the second serves the file. The move is
// made at once: no Retrying notice, and the screen's view names the second mirror.
TEST_F(MirrorFailoverTest, MovesOnAtOnceFromAMirrorThatCannotServe) {
    const std::string content = random_bytes(100000, 21);
    struct Case {
        const char* name;
        std::function<std::string(const std::string& file)> first;  // sets the first mirror up; its URL
        std::string reason;                                         // how the notice's reason begins
    };
    const Case cases[] = {
        {"refused", [](const std::string& file) { return refused_url("/" + file); },
         "Network error: error sending request for url (http://127.0.0.1:"},
        {"404 to the probe", [this](const std::string& file) { return server.url("/missing/" + file); },
         "Network error: HTTP status client error (404 Not Found)"},
        {"breaker open",
         [this, &content](const std::string& file) {
             server.set_file("/" + file, content);
             CircuitBreaker& b = registry->for_server(server_of(server.url("/")));
             for (std::uint32_t i = 0; i < BREAKER_FAILURE_THRESHOLD; ++i) b.record_failure();
             return server.url("/" + file);
         },
         "Service unavailable \u2014 circuit breaker is open"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "f" + std::to_string(++n) + ".bin";
        const std::string first = c.first(file);
        auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
        serve(second, "/" + file, content, "\"m2\"", served);
        auto r = start_mirrors(record(file, static_cast<std::int64_t>(content.size()), sha512_hex(content)),
                               {first, second.url("/" + file)});
        ASSERT_TRUE(r->wait_final());
        const auto last = r->job->snapshot();
        ASSERT_EQ(last.status.tag, Tag::Done) << last.message.value_or("");
        EXPECT_EQ(read_file(dir / file), content);
        EXPECT_TRUE(retry_messages(*r).empty());
        EXPECT_EQ(served->load(), content.size());
        const MirrorView view = r->job->mirror();
        EXPECT_EQ(view.number, 2u);
        EXPECT_EQ(view.count, 2u);
        EXPECT_EQ(view.server, server_of(second.url("/")));
        EXPECT_TRUE(view.notice.starts_with("Mirror 1 of 2 (")) << view.notice;
        EXPECT_TRUE(view.notice.ends_with(") failed, switched to mirror 2 (" + view.server + ")")) << view.notice;
        EXPECT_TRUE(view.reason.starts_with(c.reason)) << view.reason;
    }
    // The open breaker was the first server's own: the second one's never counted a failure.
    EXPECT_EQ(registry->for_server(server_of(second.url("/"))).state(), BreakerState::Closed);
}

// The first mirror sends half of every chunk, then answers 503 to everything but HEAD; once its
// retries are spent or its breaker opens, the job goes on with the second mirror. With a digest the parts carry over and only the
// missing half comes from the second mirror; without one, the second starts over. Either way the
// file is exact.
TEST_F(MirrorFailoverTest, AMirrorThatKeepsFailingHandsOverWhatADigestCanCheck) {
    const std::string content = random_bytes(200000, 22);  // five chunks of 40000
    const auto chunks = plan_chunks(content.size(), true);
    for (const bool digest : {true, false}) {
        SCOPED_TRACE(digest ? "with digest" : "without digest");
        const std::string file = digest ? "half-d.bin" : "half.bin";
        registry = std::make_shared<BreakerRegistry>();  // the first server's breaker closed again
        auto gets = std::make_shared<std::atomic<int>>(0);
        server.set_handler("/" + file, [&content, gets](const test_support::RecordedRequest& q) {
            if (q.method == "GET" && gets->fetch_add(1) >= 5) return test_support::Response{.status = 503};
            test_support::FileOptions half;
            half.behaviour.drop_after_body_bytes = 20000;
            auto resp = test_support::file_response(q, content, half);
            resp.headers.emplace_back("ETag", "\"v1\"");
            return resp;
        });
        // The same ETag on both: only the mirror the record names tells the parts' origin.
        auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
        serve(second, "/" + file, content, "\"v1\"", served);
        const auto rec = record(file, static_cast<std::int64_t>(content.size()),
                                digest ? std::optional(sha512_hex(content)) : std::nullopt);
        auto r = start_mirrors(rec, {server.url("/" + file), second.url("/" + file)});
        ASSERT_TRUE(r->wait_final());
        const auto last = r->job->snapshot();
        ASSERT_EQ(last.status.tag, Tag::Done) << last.message.value_or("");
        EXPECT_EQ(read_file(dir / file), content);
        EXPECT_EQ(r->job->mirror().number, 2u);

        const auto ranges = ranges_on(second, "/" + file);
        ASSERT_EQ(ranges.size(), chunks.size());
        std::vector<std::string> fresh;
        for (const auto& ch : chunks) {
            fresh.push_back("bytes=" + std::to_string(ch.start) + "-" + std::to_string(ch.end));
        }
        if (digest) {
            EXPECT_EQ(served->load(), content.size() / 2);
            for (const auto& range : ranges) EXPECT_EQ(std::count(fresh.begin(), fresh.end(), range), 0) << range;
        } else {
            EXPECT_EQ(served->load(), content.size());
            std::sort(fresh.begin(), fresh.end());
            auto seen = ranges;
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, fresh);
        }
    }
}

// A later run finds parts that the record says came from the second mirror: it goes on with that
// mirror, so even without a digest the parts are kept and only what they lack is fetched.
TEST_F(MirrorFailoverTest, ALaterRunGoesOnWithTheMirrorThePartsCameFrom) {
    const std::string content = random_bytes(200000, 23);
    const std::string file = "later.bin";
    const auto chunks = plan_chunks(content.size(), true);
    const std::size_t kept = 15000;
    auto served_first = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto served_second = std::make_shared<std::atomic<std::uint64_t>>(0);
    serve(server, "/" + file, content, "\"v1\"", served_first);
    serve(second, "/" + file, content, "\"v1\"", served_second);
    leave_parts(file, content, std::vector<std::size_t>(chunks.size(), kept),
                {file, content.size(), "\"v1\"", second.url("/" + file)});
    auto r = start_mirrors(record(file, static_cast<std::int64_t>(content.size()), std::nullopt),
                           {server.url("/" + file), second.url("/" + file)});
    ASSERT_TRUE(r->wait_final());
    ASSERT_EQ(r->job->snapshot().status.tag, Tag::Done) << r->job->snapshot().message.value_or("");
    EXPECT_EQ(read_file(dir / file), content);
    EXPECT_EQ(served_first->load(), 0u);
    EXPECT_TRUE(server.requests_for("/" + file).empty());
    EXPECT_EQ(served_second->load(), content.size() - chunks.size() * kept);
    const MirrorView view = r->job->mirror();
    EXPECT_EQ(view.number, 2u);
    EXPECT_TRUE(view.notice.empty());  // no change of mirror happened in this run
}

// Every mirror refuses: the first gives way at once, the last has the usual retries, and the job
// ends with the last mirror's error exactly as a job with that mirror alone would.
TEST_F(MirrorFailoverTest, AllMirrorsFailingEndsWithTheLastOnesError) {
    const std::string first = refused_url("/gone.bin");
    const std::string last = refused_url("/gone.bin");
    const auto rec = record("gone.bin", 1000, std::nullopt);

    auto alone = start(rec, last);
    ASSERT_TRUE(alone->wait_final());
    const auto alone_final = alone->job->snapshot();

    auto both = start_mirrors(rec, {first, last});
    ASSERT_TRUE(both->wait_final());
    const auto final = both->job->snapshot();
    EXPECT_EQ(final.status.tag, Tag::Failed);
    EXPECT_EQ(final.message, alone_final.message);
    EXPECT_EQ(final.message, "Network error: error sending request for url (" + last + ")");
    EXPECT_EQ(retry_messages(*both), retry_messages(*alone));
    EXPECT_EQ(both->job->mirror().number, 2u);
    // Nothing was fetched: the record names no mirror, so the next run starts with the first.
    EXPECT_EQ(read_file(dir / "gone.bin.download_info").find("mirror="), std::string::npos);
}

// Run 1 meets the first mirror answering 404 and the second refusing, and fails; no byte came
// from either, so the record names neither. Run 2, with the first serving again, starts with it.
TEST_F(MirrorFailoverTest, ALaterRunStartsAgainWithTheFirstMirror) {
    const std::string content = random_bytes(150000, 24);
    const std::string file = "back.bin";
    auto available = std::make_shared<std::atomic<bool>>(false);
    server.set_handler("/" + file, [&content, available](const test_support::RecordedRequest& q) {
        if (!available->load()) return test_support::Response{.status = 404};
        return test_support::file_response(q, content, {});
    });
    const std::vector<std::string> mirrors{server.url("/" + file), refused_url("/" + file)};
    const auto rec = record(file, static_cast<std::int64_t>(content.size()), std::nullopt);

    auto first = start_mirrors(rec, mirrors);
    ASSERT_TRUE(first->wait_final());
    ASSERT_EQ(first->job->snapshot().status.tag, Tag::Failed);
    EXPECT_EQ(first->job->mirror().number, 2u);

    available->store(true);
    server.clear_log();
    auto again = start_mirrors(rec, mirrors);
    ASSERT_TRUE(again->wait_final());
    ASSERT_EQ(again->job->snapshot().status.tag, Tag::Done) << again->job->snapshot().message.value_or("");
    EXPECT_EQ(read_file(dir / file), content);
    EXPECT_FALSE(server.requests_for("/" + file).empty());
    EXPECT_EQ(again->job->mirror().number, 1u);
}

// A run starts with the mirror its record names and, when that one cannot serve, wraps round to
// the ones before it: every mirror gets its turn. With a digest the parts go along.
TEST_F(MirrorFailoverTest, ARunThatStartsWithTheRecordsMirrorWrapsRoundToTheOthers) {
    const std::string content = random_bytes(200000, 25);
    const std::string file = "wrap.bin";
    const auto chunks = plan_chunks(content.size(), true);
    const std::size_t kept = 15000;
    auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
    serve(server, "/" + file, content, "\"v1\"", served);
    second.set_response("/" + file, {.status = 404});
    leave_parts(file, content, std::vector<std::size_t>(chunks.size(), kept),
                {file, content.size(), "\"v1\"", second.url("/" + file)});
    auto r = start_mirrors(record(file, static_cast<std::int64_t>(content.size()), sha512_hex(content)),
                           {server.url("/" + file), second.url("/" + file)});
    ASSERT_TRUE(r->wait_final());
    ASSERT_EQ(r->job->snapshot().status.tag, Tag::Done) << r->job->snapshot().message.value_or("");
    EXPECT_EQ(read_file(dir / file), content);
    EXPECT_FALSE(second.requests_for("/" + file).empty());
    EXPECT_EQ(served->load(), content.size() - chunks.size() * kept);
    const MirrorView view = r->job->mirror();
    EXPECT_EQ(view.number, 1u);
    EXPECT_TRUE(view.notice.starts_with("Mirror 2 of 2 (")) << view.notice;
}

// 429 with Retry-After is an answer to wait on: the job waits what the server asked on the same
// mirror, never moves to the next one, and keeps every part.
TEST_F(MirrorFailoverTest, TooManyRequestsIsWaitedOutOnTheSameMirrorKeepingEveryPart) {
    const std::string content = random_bytes(200000, 26);
    const std::string file = "busy.bin";
    const auto chunks = plan_chunks(content.size(), true);
    const std::size_t kept = 15000;
    leave_parts(file, content, std::vector<std::size_t>(chunks.size(), kept),
                {file, content.size(), "\"v1\"", server.url("/" + file)});
    auto gets = std::make_shared<std::atomic<int>>(0);
    auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
    server.set_handler("/" + file, [&content, gets, served](const test_support::RecordedRequest& q) {
        if (q.method == "GET" && gets->fetch_add(1) < 5) {
            return test_support::Response{.status = 429, .headers = {{"Retry-After", "7"}}};
        }
        auto resp = test_support::file_response(q, content, {});
        resp.headers.emplace_back("ETag", "\"v1\"");
        if (q.method == "GET") served->fetch_add(resp.body.size());
        return resp;
    });
    auto second_served = std::make_shared<std::atomic<std::uint64_t>>(0);
    serve(second, "/" + file, content, "\"v1\"", second_served);
    auto r = start_mirrors(record(file, static_cast<std::int64_t>(content.size()), std::nullopt),
                           {server.url("/" + file), second.url("/" + file)});
    ASSERT_TRUE(r->wait_final());
    ASSERT_EQ(r->job->snapshot().status.tag, Tag::Done) << r->job->snapshot().message.value_or("");
    EXPECT_EQ(read_file(dir / file), content);
    EXPECT_EQ(served->load(), content.size() - chunks.size() * kept);
    EXPECT_TRUE(second.requests_for("/" + file).empty());
    bool waited = false;
    for (const auto& s : r->snapshots()) waited |= s.status == DownloadStatus::retrying(1, 7);
    EXPECT_TRUE(waited);
}

// Parts of split ranges from the first mirror (the record lists their ranges and names that
// mirror), which is gone now. With a digest the second mirror fills in only what each part lacks,
// the split ones included; without one it starts over with the five planned ranges, and no part
// of the old plan is left behind. Either way the file is exact.
TEST_F(MirrorFailoverTest, SplitPartsCarryOverOnlyWhenADigestChecksThem) {
    const std::string content = random_bytes(100000, 29);  // first ranges of 20000 bytes
    const std::vector<ChunkRange> split = {{0, 4999},      {20000, 39999}, {40000, 59999},
                                           {60000, 79999}, {80000, 99999}, {5000, 19999}};
    for (const bool digest : {true, false}) {
        SCOPED_TRACE(digest ? "with digest" : "without digest");
        const std::string file = digest ? "split-d.bin" : "split.bin";
        const std::string first = refused_url("/" + file);
        write_file(dir / (file + ".download_info"),
                   resume_record_text({.file = file, .total = content.size(), .mirror = first, .ranges = split}));
        write_file(dir / (file + ".part0"), content.substr(0, 5000));
        write_file(dir / (file + ".part1"), content.substr(20000, 100));
        write_file(dir / (file + ".part5"), content.substr(5000, 7000));
        auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
        serve(second, "/" + file, content, "\"v1\"", served);
        auto r = start_mirrors(record(file, static_cast<std::int64_t>(content.size()),
                                      digest ? std::optional(sha512_hex(content)) : std::nullopt),
                               {first, second.url("/" + file)});
        ASSERT_TRUE(r->wait_final());
        const auto last = r->job->snapshot();
        ASSERT_EQ(last.status.tag, Tag::Done) << last.message.value_or("");
        EXPECT_EQ(read_file(dir / file), content);
        for (const char* left : {".part0", ".part1", ".part5", ".download_info", ".assembling"}) {
            EXPECT_FALSE(std::filesystem::exists(dir / (file + left))) << left;
        }
        auto ranges = ranges_on(second, "/" + file);
        std::sort(ranges.begin(), ranges.end());
        if (digest) {
            EXPECT_EQ(served->load(), content.size() - 5000 - 100 - 7000);
            EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=12000-19999", "bytes=20100-39999", "bytes=40000-59999",
                                                        "bytes=60000-79999", "bytes=80000-99999"}));
        } else {
            EXPECT_EQ(served->load(), content.size());
            EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-19999", "bytes=20000-39999", "bytes=40000-59999",
                                                        "bytes=60000-79999", "bytes=80000-99999"}));
        }
    }
}

}  // namespace
}  // namespace velmora::enginetest
