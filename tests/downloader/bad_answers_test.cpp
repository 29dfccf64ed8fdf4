// Servers on a bad day, against a whole job on loopback: a file that keeps changing under the
// download, answers that withhold ranges once, a page served in place of the installer. Each
// ends with either the exact file, fetching only what the parts lacked, or an honest failure
// with nothing under the installer's name.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "downloader/parts/resume_state.hpp"
#include "downloader/plan/chunk_plan.hpp"
#include "downloader/retry/retry_decision.hpp"
#include "downloader/retry/retry_policy.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

using test_support::RecordedRequest;
using test_support::Response;

using BadAnswersTest = EngineTest;

// A load balancer in the middle of a roll-out: the top range always comes from another version.
// Every attempt throws its parts away; the job gives up after a few with a message that says
// why, instead of retrying for ever, and no file takes the installer's name.
TEST_F(BadAnswersTest, AFileThatKeepsChangingFailsAfterAFewTriesAndNothingTakesItsName) {
    const std::string content = random_bytes(500000, 41);
    const std::string other = random_bytes(500000, 42);
    const std::uint64_t top = plan_chunks(content.size(), true).back().start;
    server.set_handler("/roll.bin", [&](const RecordedRequest& q) {
        const auto range = q.header("Range").value_or("");
        const bool top_range = range.starts_with("bytes=" + std::to_string(top) + "-");
        auto resp = test_support::file_response(q, top_range ? other : content, {});
        resp.headers.emplace_back("ETag", top_range ? "\"v2\"" : "\"v1\"");
        return resp;
    });
    auto r = start(record("roll.bin", 0, std::nullopt), server.url("/roll.bin"));
    ASSERT_TRUE(r->wait_final()) << "the job did not end";
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status.tag, Tag::Failed);
    EXPECT_EQ(last.message, keeps_changing_error(RetryPolicy::SOURCE_CHANGE_LIMIT).display());
    EXPECT_TRUE(last.message->starts_with("The server's file keeps changing")) << *last.message;
    EXPECT_EQ(files_in_dir().count("roll.bin"), 0u);
}

// A page served in the installer's place (a captive portal, a maintenance page): with no digest
// to check it, a size that is not the catalogue's fails before any byte of it is fetched, and
// nothing takes the installer's name.
TEST_F(BadAnswersTest, APageIsNotTakenForTheInstallerWithoutADigest) {
    std::string page = "<html><body>Please sign in to continue</body></html>";
    page.resize(5300, ' ');
    server.set_handler("/portal.bin", [&page](const RecordedRequest&) {
        return Response{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = page};
    });
    auto r = start(record("portal.bin", 6000000, std::nullopt), server.url("/portal.bin"));
    ASSERT_TRUE(r->wait_final());
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status.tag, Tag::Failed);
    EXPECT_EQ(last.message,
              "Network error: the server's file is 5300 bytes, but the catalogue lists 6000000 bytes "
              "for portal.bin and publishes no digest to check it, so it is not taken for the "
              "installer");
    EXPECT_TRUE(files_in_dir().empty()) << *files_in_dir().begin();
    // Only the probe's one-byte requests reached the server.
    for (const auto& range : ranges_seen("/portal.bin")) EXPECT_EQ(range, "bytes=0-0");
}

// Parts from an interrupted run, then an odd answer: either one probe that saw no ranges (a proxy
// in the way, which answered the whole body and broke off), or parts that a one-range plan left.
// Either way the parts are kept and only the bytes they lack are fetched.
TEST_F(BadAnswersTest, AChangeOfPlanShapeCostsNothingOnDisk) {
    const std::string content = random_bytes(1000000, 43);
    struct Case {
        const char* name;
        std::vector<std::size_t> kept;  // per chunk of the five-range plan
        unsigned odd_answers;           // HEADs without Accept-Ranges and GETs answered 200, first
    };
    const Case cases[] = {
        {"five ranges, one odd answer", {180000, 180000, 180000, 180000, 180000}, 1},
        {"one range left by a plan without ranges", {600000, 0, 0, 0, 0}, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "odd" + std::to_string(++n) + ".bin";
        leave_parts(file, content, c.kept, {.file = file, .total = content.size(), .validator = "\"v1\""});
        auto heads = std::make_shared<std::atomic<unsigned>>(0);
        auto gets = std::make_shared<std::atomic<unsigned>>(0);
        auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
        server.set_handler("/" + file, [&content, &c, heads, gets, served](const RecordedRequest& q) {
            test_support::FileOptions options;
            auto& count = q.method == "HEAD" ? *heads : *gets;
            if (count.fetch_add(1) < c.odd_answers) {
                options.accept_ranges = std::nullopt;
                options.ignore_ranges = true;
                options.behaviour.drop_after_body_bytes = 300000;
            }
            auto resp = test_support::file_response(q, content, options);
            resp.headers.emplace_back("ETag", "\"v1\"");
            if (resp.status == 206 && q.header("Range") != "bytes=0-0") served->fetch_add(resp.body.size());
            return resp;
        });
        std::size_t on_disk = 0;
        for (auto k : c.kept) on_disk += k;
        auto r = start(record(file, static_cast<std::int64_t>(content.size()), std::nullopt), server.url("/" + file));
        ASSERT_TRUE(r->wait_final());
        const auto last = r->job->snapshot();
        ASSERT_EQ(last.status.tag, Tag::Done) << last.message.value_or("");
        EXPECT_EQ(read_file(dir / file), content);
        EXPECT_EQ(served->load(), content.size() - on_disk);
    }
}

}  // namespace
}  // namespace velmora::enginetest
