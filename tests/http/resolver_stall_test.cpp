// A name lookup that never gets an answer must not hold up the client: cancelling a request
// that is still resolving, and the connect timeout running out during resolution, end that
// request at once, and another loopback request on the same client goes through meanwhile.
//
// Runs in a private network and mount namespace made before any thread starts, whose name server
// on 127.0.0.1:53 reads queries and never answers (private_network.hpp).
// Without the rights to make the namespace it says why and exits 77 (reported as skipped).
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "http/http_client.hpp"
#include "runtime/runtime.hpp"
#include "private_network.hpp"
#include "test_server.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmora::Runtime;
using velmora::http::build_http_client;
using velmora::http::ClientSettings;
using velmora::http::HttpClient;
using velmora::http::HttpError;
using velmora::http::Method;
using velmora::http::Request;
using velmora::test_support::TestServer;

namespace {

// A name only DNS could answer (no search list, not in /etc/hosts).
constexpr const char* STALLED_HOST = "stall.velmora.test";
// The resolver waits 150 s in all; everything here must end far sooner.
constexpr auto PROMPT = 5s;

// True once a query reached the silent name server: the lookup is under way.
bool wait_for_query(std::chrono::milliseconds deadline) {
    pollfd p{velmora::test_support::silent_name_server(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(deadline.count())) == 1;
}

// A driver stuck in the lookup cannot be shut down in any bounded time: end the whole run.
template <class T>
T get_within(std::future<T>& f, std::chrono::seconds deadline, const char* what) {
    if (f.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what, static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return f.get();
}

class ResolverStall : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = Runtime::create(2, 2);
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
        server.set_response("/ok", {.body = "fine"});
    }

    std::shared_ptr<HttpClient> client(std::chrono::milliseconds connect_timeout) {
        ClientSettings settings;
        settings.connect_timeout = connect_timeout;
        auto built = build_http_client(settings);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return built ? *built : nullptr;
    }

    // Sends a GET; the outcome is the status and body, or "failed <kind>".
    std::future<std::string> start_get(HttpClient& c, std::string url, asio::cancellation_signal* cancel = nullptr) {
        if (cancel == nullptr)
            return asio::co_spawn(runtime->handle().executor, get(c, std::move(url)), asio::use_future);
        return asio::co_spawn(runtime->handle().executor, get(c, std::move(url)),
                              asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
    }

    // Parameters, not lambda captures: the coroutine frame keeps its own copies.
    static asio::awaitable<std::string> get(HttpClient& c, std::string url) {
        Request request{Method::Get, std::move(url), {}};  // named (HACKING.md, coroutine rule 1)
        auto response = co_await c.send(std::move(request));
        if (!response) co_return "failed " + std::to_string(static_cast<int>(response.error().kind));
        auto body = co_await (*response)->read_all();
        co_return std::to_string((*response)->head().status) + " " + (body ? *body : std::string("?"));
    }

    TestServer server;
    std::unique_ptr<Runtime> runtime;
};

const std::string CANCELLED = "failed " + std::to_string(static_cast<int>(HttpError::Kind::Cancelled));
const std::string REQUEST_FAILED = "failed " + std::to_string(static_cast<int>(HttpError::Kind::Request));

TEST_F(ResolverStall, CancelDuringTheLookupIsPromptAndHoldsNothingElseUp) {
    auto c = client(120s);  // the connect timeout plays no part here
    asio::cancellation_signal cancel;
    auto stalled = start_get(*c, server.url("/ok", STALLED_HOST), &cancel);
    ASSERT_TRUE(wait_for_query(10s)) << "the lookup never reached the name server";

    asio::post(runtime->handle().executor, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(get_within(stalled, PROMPT, "the cancelled request"), CANCELLED);
    auto other = start_get(*c, server.url("/ok"));
    EXPECT_EQ(get_within(other, PROMPT, "a loopback request after the cancel"), "200 fine");
}

TEST_F(ResolverStall, ConnectTimeoutEndsALookupThatNeverAnswers) {
    auto c = client(1s);
    auto stalled = start_get(*c, server.url("/ok", STALLED_HOST));
    EXPECT_EQ(get_within(stalled, 1s + PROMPT, "the request whose lookup timed out"), REQUEST_FAILED);
    auto other = start_get(*c, server.url("/ok"));
    EXPECT_EQ(get_within(other, PROMPT, "a loopback request after the timeout"), "200 fine");
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: a process with threads cannot enter a new mount namespace.
    if (const std::string why = velmora::test_support::enter_private_network(velmora::test_support::NameServer::Silent);
        !why.empty()) {
        std::printf("skipped: cannot make a private network with a silent name server (%s)\n", why.c_str());
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
