// Whether the answer to a chunk's range request may be written into its part file: a 206 must
// be the bytes that were asked for, a 200 must be the whole planned file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.hpp"

namespace velmora {

// "bytes <first>-<last>/<complete>", complete nullopt for "*".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;
    bool operator==(const ContentRange&) const = default;
};

// nullopt for anything but a well-formed satisfied byte range (first <= last, last < complete).
std::optional<ContentRange> parse_content_range(std::string_view value);

struct RangeRequest {
    std::uint64_t first = 0;      // first byte asked for
    std::uint64_t chunk_end = 0;  // last byte of the chunk, inclusive
    std::uint64_t total = 0;      // the planned size of the whole file
    bool if_range = false;        // the request carried If-Range
    // What identifies the version the plan was made for (a strong ETag, else Last-Modified);
    // empty: none is known.
    std::string_view validator{};
};

struct RangeVerdict {
    enum class Kind {
        Write,    // write the body, after dropping `skip` bytes from its front
        Changed,  // the server's file is no longer the one the part files came from
        Reject,   // nothing of this answer may reach the disk
    };
    Kind kind = Kind::Write;
    std::uint64_t skip = 0;
    std::uint64_t last = 0;  // Write: the last byte of the file the answer covers (inclusive)
    std::string message;     // Changed and Reject: what the user reads after "Network error: "
};

// Call for a status outside 400-599 (those are failures before this check). `ranges_promised`:
// the plan was made for a server that serves ranges, so a 200 cannot be the whole file by design.
// A 206 may cover less than was asked for (it is written, and the rest asked for again), but
// it must come from the planned version: an ETag or Last-Modified that differs from the
// validator makes it Changed.
RangeVerdict check_range_answer(const http::ResponseHead& head, const RangeRequest& request, bool ranges_promised);

}  // namespace velmora
