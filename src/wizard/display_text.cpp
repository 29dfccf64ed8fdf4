// Number formatting for the screens. std::to_chars rounds on the exact binary value (ties to
// even) and ignores the locale, which is what the texts need.
#include "wizard/display_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace velmora {
namespace {

// Turns the raw numbers of a transfer into the short strings and whole percentages that the
// screens show. Decimals go through fixed, which speed_text and megabytes_text share, and clock
// fields through two_digits, which pads to two places but never cuts a longer number. The
// functions keep no state and can be called in any order. Odd input, such as a zero total, a
// non-finite value or a count beyond its total, gives a fallback or a capped value instead of an
// error.
std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) v = 0.0;
    // The largest double has 309 digits before the point, so a sign, the point and the one decimal
    // used here still fit; the conversion's error code is not read.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

std::string two_digits(std::uint64_t v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

}  // namespace

std::string speed_text(double bytes_per_second) {
    const double k = bytes_per_second / 1024.0;
    // 1536000 bytes/s is 1500 KiB/s and gives "1.5 MB/s", while 1048575 stays just under the limit
    // and rounds to "1024 KB/s".
    if (k >= 1024.0) return fixed(k / 1024.0, 1) + " MB/s";
    return fixed(k, 0) + " KB/s";
}

std::string elapsed_text(std::uint64_t s) {
    const std::uint64_t h = s / 3600;
    const std::uint64_t m = (s % 3600) / 60;
    const std::uint64_t sec = s % 60;
    if (h == 0) return two_digits(m) + ":" + two_digits(sec);
    // Hours are padded here but not in remaining_text: 3661 seconds gives "01:01:01" here and
    // "1:01:01" there.
    return two_digits(h) + ":" + two_digits(m) + ":" + two_digits(sec);
}

std::string remaining_text(double eta_secs) {
    if (!std::isfinite(eta_secs) || !(eta_secs > 0.0)) return "--:--";
    // 2^64 as a double; anything at or above it saturates.
    constexpr double limit = 18446744073709551616.0;
    // Converting a double outside the integer's range is undefined, so the limit is tested before
    // the cast. The cast drops the fraction, so 0.9 seconds shows as "00:00".
    const std::uint64_t s =
        eta_secs >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(eta_secs);
    const std::uint64_t h = s / 3600;
    const std::uint64_t m = (s % 3600) / 60;
    const std::uint64_t sec = s % 60;
    if (h == 0) return two_digits(m) + ":" + two_digits(sec);
    return std::to_string(h) + ":" + two_digits(m) + ":" + two_digits(sec);
}

unsigned percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    const auto ratio = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
    float p = ratio * 100.0f;
    // Clamping comes before the cast, which then truncates: 2 of 3 gives 66, and 5 of 4 gives 100.
    if (!(p > 0.0f)) p = 0.0f;
    if (p > 100.0f) p = 100.0f;
    return static_cast<unsigned>(p);
}

std::string size_line(std::int64_t size) {
    return "Size: " + std::to_string(size) + " bytes  (" + megabytes_text(size) + " MB)";
}

std::string megabytes_text(std::int64_t size) { return fixed(std::ldexp(static_cast<double>(size), -20), 1); }

std::uint64_t chunk_value(const ChunkTelemetry& chunk) {
    const std::uint64_t size = chunk.size == 0 ? 1 : chunk.size;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The product saturates where it would otherwise wrap around to a small number. In the usual
    // case 50 of 200 bytes becomes 5000 / 200 = 25.
    const std::uint64_t scaled = chunk.downloaded > max / 100 ? max : chunk.downloaded * 100;
    const std::uint64_t v = scaled / size;
    return v > 100 ? 100 : v;
}

std::string status_label(const DownloadStatus& status) {
    using Tag = DownloadStatus::Tag;
    switch (status.tag) {
        case Tag::Idle: return "Idle";
        case Tag::Downloading: return "Downloading";
        case Tag::Paused: return "Paused";
        case Tag::Retrying:
            return "Retrying attempt " + std::to_string(status.attempt) + " in " + std::to_string(status.delay_secs) +
                   "s";
        case Tag::Verifying: return "Verifying";
        case Tag::Assembling: return "Assembling";
        case Tag::Done: return "Done";
        case Tag::Failed: return "Failed";
        case Tag::Cancelled: return "Cancelled";
    }
    // Reached only if the tag holds a value that is none of the cases above.
    return "Idle";
}

}  // namespace velmora
