// The namespace, the stand-in resolver files laid over the system's, and the name server.
#include "private_network.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace velmora::test_support {

namespace {

// Moves the caller into network and mount namespaces of its own and sets up there what a name
// lookup will see. The steps run in a fixed order: new namespaces, loopback, proxy variables, the
// optional socket on port 53, then the two resolver files. Each helper returns an empty string on
// success or a text built from errno, and the first failure ends the sequence. The one piece of
// shared state is the socket below, which stays -1 until the silent server is opened.
int g_dns_socket = -1;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so the file is closed even after a short write. Its result counts too,
    // since buffered bytes may only fail to reach the disk at this point.
    return std::fclose(f) == 0 && ok;
}

// Lays `text` over `target` for this mount namespace only.
std::string bind_file(const std::string& dir, const char* name, const std::string& text, const char* target) {
    const std::string source = dir + "/" + name;
    if (!write_text(source, text)) return errno_text("cannot write the stand-in file");
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return errno_text(target);
    ::unlink(source.c_str());  // the mount keeps it
    return {};
}

std::string bring_loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return errno_text("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // The flags were read first so that IFF_UP is added to those already set rather than replacing
    // them.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    // The text is built before the socket is closed, because close may change errno.
    const std::string err = ok ? std::string() : errno_text("cannot bring loopback up");
    ::close(s);
    return err;
}

std::string open_silent_name_server() {
    g_dns_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_dns_socket < 0) return errno_text("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The new network namespace has its own ports, so this works even when the host already runs a
    // resolver on port 53.
    if (::bind(g_dns_socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return errno_text("cannot bind 127.0.0.1:53");
    return {};
}

}  // namespace

std::string enter_private_network(NameServer name_server) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    // Where / is mounted shared, the bind mounts made later would spread to the host's /etc
    // without this.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("cannot make / private");
    if (auto err = bring_loopback_up(); !err.empty()) return err;
    // No proxy is reachable from in here.
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
        ::unsetenv(name);
    }
    if (name_server == NameServer::Silent) {
        if (auto err = open_silent_name_server(); !err.empty()) return err;
    }
    // A silent server keeps a lookup waiting 5 x 30 s; a refused query ends it at once.
    const std::string resolv = name_server == NameServer::Silent
                                   ? "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"
                                   : "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char dir[] = "/tmp/velmora-resolver-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return errno_text("mkdtemp");
    std::string err = bind_file(dir, "resolv.conf", resolv, "/etc/resolv.conf");
    if (err.empty()) err = bind_file(dir, "nsswitch.conf", "hosts: files dns\n", "/etc/nsswitch.conf");
    ::rmdir(dir);
    return err;
}

int silent_name_server() { return g_dns_socket; }

}  // namespace velmora::test_support
