// HTTPS for the test server where it has no TLS of its own (the Windows build under wine): the
// run's TLS front end (tls_front.py, on the Linux host; its control address in VELMORA_TLS_FRONT)
// terminates TLS for the server's plain port and relays every connection to it unchanged.
#pragma once

#include "test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace velmora::test_support::detail {

// One TLS port in front of one plain port, open while the lease lives: closing the control
// connection makes the front end close the port and every connection relayed through it.
class TlsFrontLease {
public:
    // Throws std::runtime_error when there is no front end or it does not answer.
    TlsFrontLease(std::uint16_t plain_port, Certificate certificate);
    ~TlsFrontLease();
    TlsFrontLease(const TlsFrontLease&) = delete;
    TlsFrontLease& operator=(const TlsFrontLease&) = delete;

    std::uint16_t tls_port() const { return tls_port_; }

    // True when VELMORA_TLS_FRONT names a front end that answers (asked once per process).
    static bool available();

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket control_;
    std::uint16_t tls_port_ = 0;
};

}  // namespace velmora::test_support::detail
