// The test CA of this process and the server certificates it signs, generated once in memory;
// only the CA certificate is written to a temporary file (for the client's trust settings).
#pragma once

#include <string>

namespace velmora::test_support::detail {

struct KeyPair {
    std::string certificate_pem;
    std::string private_key_pem;
};

struct TestCertificates {
    std::string ca_file;  // PEM of the CA certificate, removed at process exit
    KeyPair loopback;     // subjectAltName 127.0.0.1 and localhost
    KeyPair other_host;   // subjectAltName other-host.test only
};

// Generated on first use (thread-safe); throws std::runtime_error when OpenSSL fails.
const TestCertificates& test_certificates();

}  // namespace velmora::test_support::detail
