// The size probe against servers that answer HEAD and the first-byte GET in every way the
// engine has to cope with, and the job that ends when no size can be learnt at all.
#include <gtest/gtest.h>

#include "downloader/attempt.hpp"
#include "downloader/size_probe.hpp"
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
        {"/head-enough", {}, 0, {100, true}, false},
        {"/no-head-length", {.omit_head_content_length = true}, 0, {100, true}, true},
        {"/no-accept-ranges", {.accept_ranges = std::nullopt}, 0, {100, true}, true},
        {"/accept-none", {.accept_ranges = "none"}, 0, {100, true}, true},
        {"/ignores-ranges", {.ignore_ranges = true, .accept_ranges = std::nullopt}, 0, {100, false}, true},
        {"/ignores-no-length",
         {.ignore_ranges = true, .omit_head_content_length = true, .accept_ranges = std::nullopt}, 777, {777, false},
         true},
        {"/star-total",
         {.omit_head_content_length = true, .accept_ranges = std::nullopt, .unknown_total = true}, 555, {555, true},
         true},
        // HEAD without a length but with range support: the catalogue size is taken, no GET.
        {"/head-ranges-catalogue", {.omit_head_content_length = true}, 555, {555, true}, false},
        {"/star-total-head", {.accept_ranges = std::nullopt, .unknown_total = true}, 555, {100, true}, true},
        {"/head-404", {.head_status = 404}, 0, {100, true}, true},
        {"/nothing-known", {.ignore_ranges = true, .omit_head_content_length = true, .accept_ranges = std::nullopt},
         0, {0, false}, true},
    };
    for (const auto& c : cases) {
        server.set_file(c.name, content, c.options);
        server.clear_log();
        auto got = rt->block_on(probe_size(*client, server.url(c.name), c.catalogue, CancellationToken{}));
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
        server.wait_for_requests(c.probe_get ? 2 : 1, 5s);  // the log may trail the client by a moment
        const auto gets = ranges_seen(c.name);
        EXPECT_EQ(gets, c.probe_get ? std::vector<std::string>{"bytes=0-0"} : std::vector<std::string>{}) << c.name;
    }

    // Both requests failing: the catalogue size, without range support.
    const auto dead = dead_url();
    auto fallback = rt->block_on(probe_size(*client, dead, 4242, CancellationToken{}));
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(*fallback, (ProbeResult{4242, false}));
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
