// A run that resumes into a short outage of the server: the probe gets 503s or no connection at
// all for a while. The parts of the earlier run must survive it, and only the bytes they lack may
// be fetched once the server is back.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "downloader/plan/chunk_plan.hpp"
#include "downloader/parts/resume_state.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

class OutageTest : public EngineTest {
protected:
    // Answers with `down` until the job has published `failed_attempts` Retrying snapshots (the
    // outage lasts that many attempts, whatever the client retries inside one), then serves
    // `content` under ETag "v1", adding the body bytes of every GET answer to `served`.
    std::shared_ptr<Recorder> start_into_outage(const Velmora580Download& rec, const std::string& path,
                                                const std::string& content, int failed_attempts,
                                                test_support::Response down,
                                                std::shared_ptr<std::atomic<std::uint64_t>> served) {
        auto retries = std::make_shared<std::atomic<int>>(0);
        server.set_handler(path,
                           [&content, failed_attempts, down, served, retries](const test_support::RecordedRequest& q) {
                               if (retries->load() < failed_attempts) return down;
                               auto resp = test_support::file_response(q, content, {});
                               resp.headers.emplace_back("ETag", "\"v1\"");
                               if (q.method == "GET") served->fetch_add(resp.body.size());
                               return resp;
                           });
        return start(rec, server.url(path), false, [retries](const ProgressSnapshot& s, const DownloadJob&) {
            if (s.status.tag == Tag::Retrying) retries->fetch_add(1);
        });
    }
};

// Five parts hold the first `kept` bytes of their chunks, under a record with the server's
// validator. Row by row, how the server is down at the start of the next run; each row with and
// without a digest. The parts are reused: what the server sends is exactly what they lacked.
TEST_F(OutageTest, PartsSurviveAnOutageAtTheNextRunsProbe) {
    const std::string content = random_bytes(200000, 11);  // five chunks of 40000
    const std::size_t kept = 15000;
    struct Case {
        const char* name;
        test_support::Response down;
    };
    const Case cases[] = {
        {"503", {.status = 503}},
        {"503-retry-after", {.status = 503, .headers = {{"Retry-After", "1"}}}},
        {"no-connection", {.behaviour = {.close_without_response = true}}},
    };
    for (const auto& c : cases) {
        for (const bool digest : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (digest ? " with digest" : " without digest"));
            const std::string name = std::string(c.name) + (digest ? "-d" : "") + ".bin";
            write_file(dir / (name + ".download_info"), resume_record_text({name, content.size(), "\"v1\""}));
            const auto plan = plan_chunks(content.size(), true);
            for (std::size_t i = 0; i < plan.size(); ++i) {
                write_file(dir / (name + ".part" + std::to_string(i)), content.substr(plan[i].start, kept));
            }
            auto served = std::make_shared<std::atomic<std::uint64_t>>(0);
            // The catalogue's size: what a probe without answers used to plan a single chunk with.
            const auto rec = record(name, static_cast<std::int64_t>(content.size()),
                                    digest ? std::optional(sha512_hex(content)) : std::nullopt);
            auto r = start_into_outage(rec, "/" + name, content, 2, c.down, served);
            ASSERT_TRUE(r->wait_final());
            EXPECT_EQ(r->job->snapshot().status, Tag::Done) << r->job->snapshot().message.value_or("");
            EXPECT_TRUE(read_file(dir / name) == content);
            EXPECT_EQ(served->load(), content.size() - plan.size() * kept);
            EXPECT_EQ(retry_messages(*r).size(), 2u);  // the outage was met, and waited out
            EXPECT_EQ(files_in_dir(), std::set<std::string>{name});
            fs::remove(dir / name);
        }
    }
}

// Without a record and parts there is nothing to lose: a probe without answers still plans with
// the catalogue's size, as before, and the download goes ahead at once.
TEST_F(OutageTest, WithoutPartsTheCatalogueSizeStillServes) {
    const std::string content = random_bytes(50000, 12);
    auto seen = std::make_shared<std::atomic<int>>(0);
    server.set_handler("/fresh.bin", [&content, seen](const test_support::RecordedRequest& q) {
        if (seen->fetch_add(1) < 2) return test_support::Response{.status = 503};  // both probe requests
        return test_support::file_response(q, content, {});
    });
    auto r = start(record("fresh.bin", static_cast<std::int64_t>(content.size()), sha512_hex(content)),
                   server.url("/fresh.bin"));
    ASSERT_TRUE(r->wait_final());
    EXPECT_EQ(r->job->snapshot().status, Tag::Done) << r->job->snapshot().message.value_or("");
    EXPECT_TRUE(read_file(dir / "fresh.bin") == content);
    EXPECT_TRUE(retry_messages(*r).empty());
    EXPECT_EQ(ranges_seen("/fresh.bin"), (std::vector<std::string>{"bytes=0-0", "bytes=0-49999"}));
}

}  // namespace
}  // namespace velmora::enginetest
