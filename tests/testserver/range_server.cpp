// range_server: the loopback test server on its own, serving one file whose answer to the range
// at byte 0 can be slowed or stalled, for the download benchmarks that set the engine against a
// peer on one slow or stuck connection among fast ones.
//   range_server FILE [--rate=B] [--first-rate=B] [--first-stall-ms=MS] [--first-stall-at=BYTE]
// B in bytes a second (0: as fast as possible). Serves /<file name> on an ephemeral port of
// 127.0.0.1, prints "PORT=<port>" once it listens, and runs until it is killed.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "test_server.hpp"

namespace {

using namespace velmora::test_support;

bool option(std::string_view arg, std::string_view name, std::uint64_t& out) {
    if (!arg.starts_with(name)) return false;
    out = std::stoull(std::string(arg.substr(name.size())));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: range_server FILE [--rate=B] [--first-rate=B] [--first-stall-ms=MS] "
                     "[--first-stall-at=BYTE]\n");
        return 2;
    }
    std::uint64_t rate = 0, first_rate = 0, stall_ms = 0, stall_at = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (!option(a, "--rate=", rate) && !option(a, "--first-rate=", first_rate) &&
            !option(a, "--first-stall-ms=", stall_ms) && !option(a, "--first-stall-at=", stall_at)) {
            std::fprintf(stderr, "range_server: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "range_server: cannot read %s\n", argv[1]);
        return 2;
    }
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Behaviour first{.stall_in_body = std::chrono::milliseconds(stall_ms),
                    .stall_at_body_byte = stall_at,
                    .body_bytes_per_second = first_rate};
    Behaviour others{.body_bytes_per_second = rate};
    TestServer server;
    server.set_handler("/" + std::filesystem::path(argv[1]).filename().string(),
                       [&content, first, others](const RecordedRequest& q) {
                           FileOptions o;
                           const auto range = q.header("Range").value_or("");
                           // The size probe's one byte is not slowed.
                           if (range != "bytes=0-0") o.behaviour = range.starts_with("bytes=0-") ? first : others;
                           return file_response(q, content, o);
                       });
    std::printf("PORT=%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    for (;;) pause();  // until killed
}
