// The chunk worker and the circuit breaker as the worker uses it, against the loopback server:
// an open breaker keeps the request from being sent, a response counts as a success or a
// failure, and a request that could not even be built is not counted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/workers/chunk_worker.hpp"
#include "http/http_client.hpp"
#include "runtime/runtime.hpp"
#include "engine_fixture.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enginetest::run_whole_chunk;

class ChunkWorkerBreakerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = Runtime::create(2, 2);
        ASSERT_TRUE(made.has_value());
        rt_ = std::move(made).value();
        http::ClientSettings cs;
        cs.connect_timeout = 2s;
        cs.read_timeout = 2s;
        auto built = http::build_http_client(cs);
        ASSERT_TRUE(built.has_value());
        client_ = std::move(built).value();
        scratch_.emplace("velmora-worker-");
        dir_ = scratch_->path();
    }
    void TearDown() override {
        rt_.reset();
        scratch_.reset();
    }

    // Fetches bytes [0, size) of `uri` into a fresh part file with `breaker` in front.
    Result<void, DownloadError> fetch(const std::string& uri, std::uint64_t size, CircuitBreaker& breaker) {
        fs::remove(part_path());
        return run_whole_chunk(*rt_, *client_, breaker, uri, part_path(), size);
    }

    fs::path part_path() const { return dir_ / "f.bin.part0"; }

    static void fail_times(CircuitBreaker& b, int n) {
        for (int i = 0; i < n; ++i) b.record_failure();
    }

    std::unique_ptr<Runtime> rt_;
    std::shared_ptr<http::HttpClient> client_;
    test_support::TestServer server_;
    std::optional<test_support::TempDir> scratch_;
    fs::path dir_;
};

TEST_F(ChunkWorkerBreakerTest, OpenBreakerSendsNoRequest) {
    server_.set_file("/f.bin", std::string(1000, 'f'));
    CircuitBreaker breaker;
    fail_times(breaker, BREAKER_FAILURE_THRESHOLD);
    ASSERT_EQ(breaker.state(), BreakerState::Open);
    auto r = fetch(server_.url("/f.bin"), 1000, breaker);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Service unavailable \u2014 circuit breaker is open");
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(server_.connection_count(), 0u);
    EXPECT_EQ(breaker.consecutive_failures(), BREAKER_FAILURE_THRESHOLD);
}

TEST_F(ChunkWorkerBreakerTest, WhatTheWorkerCountsAsSuccessAndFailure) {
    const std::string content(3000, 'w');
    server_.set_file("/f.bin", content);
    server_.set_response("/busy.bin", {.status = 503});
    std::string closed_port_url;
    {
        test_support::TestServer gone;  // its port, with nothing listening once it is gone
        closed_port_url = gone.url("/f.bin");
    }
    struct Case {
        const char* name;
        std::string uri;
        int failures_before;
        std::optional<std::string> error;  // nullopt: the chunk arrives
        std::uint32_t failures_after;
        std::optional<int> http_status = std::nullopt;  // the error's, when the server answered
    };
    const Case cases[] = {
        {"a response resets the count", server_.url("/f.bin"), 4, std::nullopt, 0},
        {"status 503 is counted", server_.url("/busy.bin"), 0,
         "Network error: HTTP status server error (503 Service Unavailable) for url (" + server_.url("/busy.bin") + ")",
         1, 503},
        {"no connection is counted", closed_port_url, 0,
         "Network error: error sending request for url (" + closed_port_url + ")", 1},
        // Four failures before: were it counted, this request would open the breaker.
        {"a request that cannot be built is not counted", "ftp://127.0.0.1/f.bin", 4, "Network error: builder error",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircuitBreaker breaker;
        fail_times(breaker, c.failures_before);
        auto r = fetch(c.uri, content.size(), breaker);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), *c.error);
            ASSERT_EQ(r.error().kind(), DownloadError::Kind::Network);
            EXPECT_EQ(r.error().as<DownloadError::Network>()->http_status, c.http_status);
        } else {
            ASSERT_TRUE(r) << r.error().display();
            std::ifstream in(part_path(), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
        }
        EXPECT_EQ(breaker.consecutive_failures(), c.failures_after);
        EXPECT_EQ(breaker.state(), BreakerState::Closed);
    }
}

}  // namespace
}  // namespace velmora
