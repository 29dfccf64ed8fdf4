// The rig of a wizard test that starts real downloads: a runtime, an HTTP client and a breaker as
// main builds them, a loopback server, a scratch folder, and the wizard state; torn down in the
// order the program quits in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/engine_settings.hpp"
#include "http/http_client.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora::wizard_test {

class JobRigTest : public ::testing::Test {
protected:
    explicit JobRigTest(const std::string& scratch_prefix) : scratch_(scratch_prefix) {
        auto rt = Runtime::create();
        EXPECT_TRUE(rt) << (rt ? "" : rt.error());
        if (rt) runtime_ = std::move(*rt);
        auto built = http::build_http_client();
        EXPECT_TRUE(built) << (built ? "" : built.error());
        if (built) engine_.client = std::move(*built);
        engine_.breaker = std::make_shared<CircuitBreaker>();
    }
    ~JobRigTest() override {
        state_.job.reset();
        // As the program quits: the client lets go of what waits on it, then the runtime drops
        // what is left of the job before its files go.
        if (engine_.client) engine_.client->stop();
        runtime_.reset();
    }

    std::unique_ptr<Runtime> runtime_;
    EngineSettings engine_;
    test_support::TestServer server_;
    test_support::TempDir scratch_;
    WizardState state_;
};

}  // namespace velmora::wizard_test
