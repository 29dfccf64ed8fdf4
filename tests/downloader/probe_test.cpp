// The size probe against servers that answer HEAD and the first-byte GET in every way the
// engine has to cope with, and the job that ends when no size can be learnt at all.
#include <gtest/gtest.h>

#include "downloader/attempt.hpp"
#include "downloader/probe/size_probe.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

class ProbeTest : public EngineTest {
protected:
    // A port nobody listens on: every request fails to connect.
    static std::string dead_url() {
        test_support::TestServer gone;
        return gone.url("/nothing.bin");
    }
    // block_on needs a default-constructible value: the result travels inside an optional.
    static asio::awaitable<std::optional<Result<ProbeResult, DownloadError>>> probe_once(http::HttpClient& c,
                                                                                         std::string uri,
                                                                                         std::uint64_t catalogue) {
        co_return co_await probe_size(c, std::move(uri), catalogue, CancellationToken{});
    }
    Result<ProbeResult, DownloadError> probe(const std::string& uri, std::uint64_t catalogue) {
        return *rt->block_on(probe_once(*client, uri, catalogue));
    }
};

TEST_F(ProbeTest, Table) {
    const std::string content(100, 'x');
    struct Case {
        const char* name;
        test_support::FileOptions options;
        std::uint64_t catalogue;
        ProbeResult expected;
        bool probe_get;  // whether the GET of "bytes=0-0" is sent
    };
    const Case cases[] = {
        {"/head-enough", {}, 0, {100, true, ""}, false},
        {"/no-head-length", {.omit_head_content_length = true}, 0, {100, true, ""}, true},
        {"/no-accept-ranges", {.accept_ranges = std::nullopt}, 0, {100, true, ""}, true},
        {"/accept-none", {.accept_ranges = "none"}, 0, {100, true, ""}, true},
        {"/ignores-ranges", {.ignore_ranges = true, .accept_ranges = std::nullopt}, 0, {100, false, ""}, true},
        // The GET's 200 carries the exact length: that is the total, not the catalogue's size.
        {"/ignores-no-length",
         {.ignore_ranges = true, .omit_head_content_length = true, .accept_ranges = std::nullopt},
         777,
         {100, false, ""},
         true},
        {"/star-total",
         {.omit_head_content_length = true, .accept_ranges = std::nullopt, .unknown_total = true},
         555,
         {555, true, ""},
         true},
        // HEAD without a length but with range support: the GET's Content-Range, not the
        // (stale) catalogue size, gives the total.
        {"/head-ranges-catalogue", {.omit_head_content_length = true}, 555, {100, true, ""}, true},
        {"/star-total-head", {.accept_ranges = std::nullopt, .unknown_total = true}, 555, {100, true, ""}, true},
        {"/head-404", {.head_status = 404}, 0, {100, true, ""}, true},
        {"/head-failed-200",
         {.ignore_ranges = true, .accept_ranges = std::nullopt, .head_status = 500},
         777,
         {100, false, ""},
         true},
    };
    for (const auto& c : cases) {
        server.set_file(c.name, content, c.options);
        server.clear_log();
        auto got = probe(server.url(c.name), c.catalogue);
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
        server.wait_for_requests(c.probe_get ? 2 : 1, 5s);  // the log may trail the client by a moment
        const auto gets = ranges_seen(c.name);
        EXPECT_EQ(gets, c.probe_get ? std::vector<std::string>{"bytes=0-0"} : std::vector<std::string>{}) << c.name;
    }

    // Both requests failing: the catalogue size, without range support, marked as no answer.
    const auto dead = dead_url();
    auto fallback = probe(dead, 4242);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(*fallback, (ProbeResult{4242, false, "", "error sending request for url (" + dead + ")"}));
}

// A server that promised ranges and then fails the ranged probe is retried, never planned as one
// chunk; answers that are not 206 are dropped unread (the whole file is not fetched to be thrown
// away); the validator is a strong ETag, else Last-Modified.
TEST_F(ProbeTest, PromisedRangesDroppedAnswersAndValidators) {
    const std::string big = random_bytes(4 << 20, 9);
    struct Case {
        const char* name;
        test_support::Headers head_extra;  // added to HEAD's answer
        unsigned get_status;               // 0: the file's own answer
        bool head_length;
        std::optional<std::string> expected_error;  // prefix of the failure's text
        std::string validator;
    };
    const Case cases[] = {
        {"/v-etag", {{"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 0, true, {}, "\"v1\""},
        {"/v-weak",
         {{"ETag", "W/\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
         0,
         true,
         {},
         "Mon, 01 Jan 2024 00:00:00 GMT"},
        {"/v-none", {}, 0, true, {}, ""},
        {"/promised-503", {}, 503, false, "HTTP status server error (503 Service Unavailable)", ""},
    };
    for (const auto& c : cases) {
        server.set_handler(c.name, [&c, &big](const test_support::RecordedRequest& q) {
            test_support::FileOptions o;
            o.omit_head_content_length = !c.head_length;
            auto resp = test_support::file_response(q, big, o);
            if (q.method == "HEAD") {
                for (const auto& h : c.head_extra) resp.headers.push_back(h);
            } else if (c.get_status != 0) {
                resp = test_support::Response{.status = c.get_status};
            }
            return resp;
        });
        auto got = probe(server.url(c.name), 1);
        if (c.expected_error) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().kind(), DownloadError::Kind::Network) << c.name;
            EXPECT_NE(got.error().display().find(*c.expected_error), std::string::npos) << got.error().display();
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, (ProbeResult{big.size(), true, c.validator})) << c.name;
        }
    }

    // A 200 to the ranged probe: its length is kept, its 4 MiB body is never read. The server
    // sends slowly, so a reader would take seconds; the probe ends long before the body is out.
    server.set_file(
        "/whole", big,
        {.ignore_ranges = true, .accept_ranges = std::nullopt, .behaviour = {.body_bytes_per_second = 256 * 1024}});
    const auto start = std::chrono::steady_clock::now();
    auto whole = probe(server.url("/whole"), 7);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, (ProbeResult{big.size(), false, ""}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // bound, not a speed figure: a full read takes 16 s
}

TEST_F(ProbeTest, NoSizeAnywhereFailsAfterTheRetriesWithTheFixedMessage) {
    auto r = start(record("x.bin", -5, std::nullopt), dead_url());
    ASSERT_TRUE(r->wait_final());
    const auto last = r->snapshots().back();
    EXPECT_EQ(last.status, Tag::Failed);
    EXPECT_EQ(last.message, SIZE_UNKNOWN_MESSAGE);
    std::vector<DownloadStatus> retries;
    for (const auto& s : r->snapshots()) {
        if (s.status.tag == Tag::Retrying) retries.push_back(s.status);
        EXPECT_TRUE(s.chunks.empty());
        EXPECT_EQ(s.bytes_total, 0u);
    }
    EXPECT_EQ(retries, (std::vector<DownloadStatus>{DownloadStatus::retrying(1, 1), DownloadStatus::retrying(2, 2),
                                                    DownloadStatus::retrying(3, 4), DownloadStatus::retrying(4, 8)}));
    EXPECT_TRUE(files_in_dir().empty());  // nothing planned, nothing written
}

TEST_F(ProbeTest, CancelWhileTheHeadIsAwaited) {
    server.set_response("/slow-head", {.behaviour = {.stall_before_head = 20s}});
    auto r = start(record("s.bin", 100, std::nullopt), server.url("/slow-head"));
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    r->job->cancel();
    ASSERT_TRUE(r->wait_final(10s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Cancelled);
    EXPECT_EQ(last.message, "Download was cancelled");
    EXPECT_TRUE(last.chunks.empty());
    EXPECT_EQ(last.bytes_done, 0u);
    EXPECT_EQ(last.bytes_total, 0u);
    EXPECT_EQ(last.speed, 0.0);
    EXPECT_EQ(last.eta_secs, 0.0);
    EXPECT_TRUE(files_in_dir().empty());
}

}  // namespace
}  // namespace velmora::enginetest
