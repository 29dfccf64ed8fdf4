// The loopback port a program under test was built for (its catalogue base URL names it). One
// test process at a time uses it, across every test run on this machine, through a lock file in
// the temporary folder; a port some other program holds is waited for, then reported as such.
//
//   velmora::test_support::FixedPort port(18580);     // waits for the lock and a free port, or throws
//   auto server = port.serve();                   // a TestServer on that port
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "test_server.hpp"

namespace velmora::test_support {

class FixedPort {
public:
    // Long enough for another run's test on the same port to finish, short enough to leave the
    // test its own time within its ctest TIMEOUT.
    static constexpr std::chrono::seconds DEFAULT_WAIT{90};

    // Takes the port's lock, then waits until nothing listens on it, both within `wait`.
    // Throws std::runtime_error naming the port and what held it.
    explicit FixedPort(std::uint16_t port, std::chrono::seconds wait = DEFAULT_WAIT);
    ~FixedPort();
    FixedPort(const FixedPort&) = delete;
    FixedPort& operator=(const FixedPort&) = delete;

    std::uint16_t port() const { return port_; }

    // A test server listening on the port (binding again for a few seconds if it is taken in
    // between). Throws std::runtime_error when it cannot bind.
    std::unique_ptr<TestServer> serve(ServerOptions options = {}) const;

private:
    std::uint16_t port_;
    int lock_fd_ = -1;
};

}  // namespace velmora::test_support
