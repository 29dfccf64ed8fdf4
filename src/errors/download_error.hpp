// DownloadError: why a download failed, as typed facts (a transport's description and the HTTP
// status, the two digests of a mismatch, ...), and the text users read. Whether a failure is
// worth another attempt is the attempt loop's decision (downloader/retry/retry_decision.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

// How the text of a digest mismatch begins ("Hash mismatch — expected <hex>, got <hex>"). A
// finished job hands on only the text, and the command line's exit status tells this failure apart.
inline constexpr std::string_view HASH_MISMATCH_TEXT_START = "Hash mismatch \u2014 expected ";

class DownloadError {
public:
    // The server could not be reached, broke off or refused the request.
    struct Network {
        std::string description{};         // the transport's text, shown after "Network error: "
        std::optional<int> http_status{};  // set when the server answered with a 4xx or 5xx
        bool source_changed = false;       // the server's file is not the one the parts hold
        bool unreachable = false;          // the name did not resolve or the connection was refused
        bool wrong_file = false;           // what the server serves is not the file the catalogue names
        // The server's Retry-After, in seconds, when it named one with its 4xx or 5xx.
        std::optional<std::uint64_t> retry_after_secs{};
    };
    struct Io {
        std::string text;
    };
    struct HashMismatch {
        std::string expected;  // upper-case hex, as shown
        std::string computed;  // upper-case hex, as shown
    };
    struct Cancelled {};
    struct CircuitOpen {};
    struct AssemblyFailed {
        std::string reason;
    };
    // A failure with a text of its own, shown as it is.
    struct Other {
        std::string message;
        bool lasting = false;  // no new attempt can mend it (another job holds the file, ...)
    };

    // In the order of the alternatives of Detail.
    enum class Kind { Network, Io, HashMismatch, Cancelled, CircuitOpen, AssemblyFailed, Other };
    using Detail = std::variant<Network, Io, HashMismatch, Cancelled, CircuitOpen, AssemblyFailed, Other>;

    DownloadError() = default;  // Other with an empty message; prefer the named constructors

    static DownloadError network(std::string http_error_description, std::optional<int> http_status = std::nullopt,
                                 std::optional<std::uint64_t> retry_after_secs = std::nullopt);
    // A Network failure where the server was never reached (unresolved name, refused connection).
    static DownloadError unreachable(std::string http_error_description);
    static DownloadError io(std::string io_error_text);
    static DownloadError hash_mismatch(std::string expected, std::string computed);
    static DownloadError cancelled();
    static DownloadError circuit_open();
    static DownloadError assembly_failed(std::string reason);
    static DownloadError other(std::string message);
    // An Other failure that no new attempt can mend (another job holds the file, the disk is
    // too small).
    static DownloadError final_other(std::string message);
    // A Network failure saying the server serves something else than the catalogue's file.
    static DownloadError wrong_file(std::string description);
    // A Network failure saying the server's file is no longer the one the part files came
    // from: the attempt discards them, so the next one starts from nothing.
    static DownloadError source_changed(std::string http_error_description);

    Kind kind() const { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const { return detail_; }
    // The detail when it is of kind T, else nullptr.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&detail_);
    }
    bool is_cancelled() const { return kind() == Kind::Cancelled; }
    bool is_source_changed() const;
    bool is_unreachable() const;

    // The text users read, e.g. "Network error: error decoding response body".
    std::string display() const;

private:
    explicit DownloadError(Detail d) : detail_(std::move(d)) {}
    Detail detail_ = Other{};
};

}  // namespace velmora
