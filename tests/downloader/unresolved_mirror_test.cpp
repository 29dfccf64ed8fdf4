// Mirror failover on a host name that does not resolve, the way a mistyped or retired mirror
// fails: the job moves on to the next mirror at once, without a back-off wait, and the screen's
// view says why. Runs in a private network namespace whose name server refuses every query
// (private_network.hpp); without the rights to make it the program exits 77 (skipped).
#include <gtest/gtest.h>

#include <cstdio>

#include "circuit_breaker/breaker_registry.hpp"
#include "engine_fixture.hpp"
#include "private_network.hpp"

namespace velmora::enginetest {
namespace {

// A name only DNS could answer (no search list, not in /etc/hosts).
constexpr const char* UNRESOLVED_HOST = "retired-mirror.velmora.test";

class UnresolvedMirror : public EngineTest {};

TEST_F(UnresolvedMirror, MovesOnAtOnceToTheNextMirror) {
    const std::string content = random_bytes(120000, 51);
    server.set_file("/f.bin", content);
    const std::string nowhere = server.url("/f.bin", UNRESOLVED_HOST);
    EngineSettings s = settings();
    s.breaker = std::make_shared<BreakerRegistry>();
    auto r = std::make_shared<Recorder>();
    {
        std::lock_guard lock(r->mutex);
        r->job = start_download(record("f.bin", static_cast<std::int64_t>(content.size()), std::nullopt),
                                std::vector<std::string>{nowhere, server.url("/f.bin")}, dir,
                                RepaintHook([r] { r->published(); }), rt->handle(), false, s);
    }
    ASSERT_TRUE(r->wait_final());
    ASSERT_EQ(r->job->snapshot().status.tag, Tag::Done) << r->job->snapshot().message.value_or("");
    EXPECT_EQ(read_file(dir / "f.bin"), content);
    EXPECT_TRUE(retry_messages(*r).empty());
    const MirrorView view = r->job->mirror();
    EXPECT_EQ(view.number, 2u);
    EXPECT_TRUE(
        view.reason.starts_with("Network error: error sending request for url (http://" + std::string(UNRESOLVED_HOST)))
        << view.reason;
}

}  // namespace
}  // namespace velmora::enginetest

int main(int argc, char** argv) {
    // Before any thread exists: a process with threads cannot enter a new mount namespace.
    const std::string why = velmora::test_support::enter_private_network(velmora::test_support::NameServer::Refusing);
    if (!why.empty()) {
        std::printf("skipped: cannot make a private network whose name server refuses (%s)\n", why.c_str());
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
