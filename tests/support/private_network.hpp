// A private network and mount namespace for tests that need name lookups to behave in a set way:
// loopback up, /etc/resolv.conf pointing at 127.0.0.1:53, /etc/nsswitch.conf asking files, then
// DNS, and no proxy variables. Linux only; needs the rights to unshare (root), and must run before any thread starts.
#pragma once

#include <string>

namespace velmora::test_support {

enum class NameServer {
    Silent,    // a UDP socket on 127.0.0.1:53 reads queries and never answers (lookups hang)
    Refusing,  // nothing listens on 127.0.0.1:53 (lookups fail at once: the name does not resolve)
};

// Empty on success, else why the private network could not be made.
std::string enter_private_network(NameServer name_server);

// The silent name server's socket (NameServer::Silent), to see queries arrive; -1 otherwise.
int silent_name_server();

}  // namespace velmora::test_support
