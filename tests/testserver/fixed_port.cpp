// FixedPort: an flock()ed file per port (released by the kernel when the process ends, so a
// crashed test never leaves the port locked) and a bind probe for other programs on the port.
#include "fixed_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
constexpr auto RETRY_PAUSE = 100ms;

// The name depends on the port alone, so processes that share a temporary folder meet at the same
// file.
std::string lock_path(std::uint16_t port) {
    return (std::filesystem::temp_directory_path() / ("velmora-test-port-" + std::to_string(port) + ".lock")).string();
}

// True when a listening socket could take 127.0.0.1:port now (bound the way TestServer binds).
bool port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be probed; that counts as taken, and the caller tries again
    // until its deadline.
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

FixedPort::FixedPort(std::uint16_t port, std::chrono::seconds wait) : port_(port) {
    // One deadline for both loops below: time spent waiting for the lock is no longer there for
    // the port.
    const auto end = std::chrono::steady_clock::now() + wait;
    const std::string path = lock_path(port);
    // Close-on-exec matters: an flock lives as long as any descriptor of this open file, so a
    // child program that inherited it could keep the port locked after this process ends.
    lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ < 0) {
        throw std::runtime_error("cannot open the lock file " + path + " of port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
    // Non-blocking, so that the deadline can be checked between tries. The try comes before the
    // check, so even a wait of 0 gets one attempt.
    while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::close(lock_fd_);
            throw std::runtime_error("port " + std::to_string(port) + " is still held by another test run after " +
                                     std::to_string(wait.count()) + " s (lock file " + path + ")");
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    // Probed only with the lock held, so whoever still listens here is not another holder of this
    // lock.
    while (!port_free(port)) {
        // The destructor does not run for a constructor that throws, so the descriptor has to be
        // closed by hand.
        if (std::chrono::steady_clock::now() >= end) {
            ::close(lock_fd_);
            throw std::runtime_error("port " + std::to_string(port) +
                                     " on 127.0.0.1 is in use by a program outside the tests "
                                     "(see `ss -tlnp 'sport = :" +
                                     std::to_string(port) + "'`)");
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

FixedPort::~FixedPort() {
    // The file itself stays: if it were deleted, a waiting process could lock the old file while
    // another locks a new one of the same name.
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

std::unique_ptr<TestServer> FixedPort::serve(ServerOptions options) const {
    options.port = port_;
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        try {
            // The options are passed without a move, so a failed try leaves them intact for the
            // next.
            return std::make_unique<TestServer>(options);
        } catch (const std::exception& e) {
            if (std::chrono::steady_clock::now() >= end) {
                throw std::runtime_error("cannot listen on port " + std::to_string(port_) + ": " + e.what());
            }
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

}  // namespace velmora::test_support
