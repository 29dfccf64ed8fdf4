// Crashed work inside a download: a blocking file job or a chunk worker that throws becomes an
// ordinary error with its fixed "... panicked: " text, which the attempt loop retries like any
// other; the next attempt finishes the file.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "crash_injection.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

// A response whose body cannot be read: reading it throws.
class ThrowingResponse final : public http::Response {
public:
    explicit ThrowingResponse(std::unique_ptr<http::Response> inner) : inner_(std::move(inner)) {}
    const http::ResponseHead& head() const override { return inner_->head(); }
    asio::awaitable<Result<std::string, http::HttpError>> read() override {
        throw std::runtime_error(std::string(CRASH_TEXT));
        co_return co_await inner_->read();
    }
    asio::awaitable<Result<void, http::HttpError>> wait_readable() override { return inner_->wait_readable(); }

private:
    std::unique_ptr<http::Response> inner_;
};

// The fixture's client, except that the first GET of a URL holding `marker` gets a response
// whose read throws inside the chunk worker's own coroutine. (The throw is not placed where the
// worker races a wait against cancellation: Asio's || would not end on it.)
class ThrowingClient final : public http::HttpClient {
public:
    ThrowingClient(std::shared_ptr<http::HttpClient> inner, std::string marker)
        : inner_(std::move(inner)), marker_(std::move(marker)) {}

    asio::awaitable<Result<std::unique_ptr<http::Response>, http::HttpError>> send(http::Request request) override {
        const bool crash = request.method == http::Method::Get && request.url.find(marker_) != std::string::npos &&
                           !thrown_.exchange(true);
        auto sent = co_await inner_->send(std::move(request));
        if (crash && sent) sent.value() = std::make_unique<ThrowingResponse>(std::move(sent.value()));
        co_return sent;
    }

private:
    std::shared_ptr<http::HttpClient> inner_;
    std::string marker_;
    std::atomic<bool> thrown_{false};
};

class CrashTest : public EngineTest {
protected:
    void TearDown() override {
        disarm_crash();
        EngineTest::TearDown();
    }
};

TEST_F(CrashTest, CrashedWorkBecomesItsPanickedErrorAndIsRetried) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<CrashAt> at;  // nullopt: the chunk worker itself throws
        std::string path_suffix;
        std::string message;
    };
    const std::string text(CRASH_TEXT);
    const Case cases[] = {
        {"opening a part file", "c-open.bin", CrashAt::Open, "/c-open.bin.part0", "chunk open panicked: " + text},
        {"writing a part file", "c-write.bin", CrashAt::Write, "/c-write.bin.part3", "write thread panicked: " + text},
        {"a chunk worker", "c-worker.bin", std::nullopt, "", "chunk worker panicked: " + text},
        {"assembly", "c-asm.bin", CrashAt::OpenForReading, "/c-asm.bin.part2",
         "File assembly failed: assembly thread panicked: " + text},
    };
    const std::string content = random_bytes(50000, 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_file("/" + c.file, content);
        auto s = settings();
        if (c.at) {
            arm_crash(*c.at, c.path_suffix);
        } else {
            s.client = std::make_shared<ThrowingClient>(client, c.file);
        }
        // Without a digest nothing hashes while downloading, so only the finishing job reads the
        // parts and the armed crash lands there.
        const bool finishing_row = c.at == CrashAt::OpenForReading;
        auto r = start(record(c.file, 0, finishing_row ? std::nullopt : std::optional(sha512_hex(content))),
                       server.url("/" + c.file), false, {}, s);
        ASSERT_TRUE(r->wait_final());
        EXPECT_FALSE(crash_pending());
        std::vector<std::string> retried;
        for (const auto& snap : r->snapshots()) {
            if (snap.status.tag == Tag::Retrying) retried.push_back(snap.message.value_or(""));
        }
        EXPECT_EQ(retried, std::vector<std::string>{c.message});
        EXPECT_EQ(r->job->snapshot().status, Tag::Done) << r->job->snapshot().message.value_or("");
        EXPECT_EQ(read_file(dir / c.file), content);
    }
}

}  // namespace
}  // namespace velmora::enginetest
