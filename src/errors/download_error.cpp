// Display texts of the download error kinds.
#include "errors/download_error.hpp"

namespace velmora {

namespace {
// Builds DownloadError values and turns them into the text users read. Each named constructor
// wraps one alternative of the Detail variant, and the stored alternative is what as() and
// display() look at later. Overloaded merges the lambdas in display() into one visitor, so
// std::visit picks the lambda by the alternative's type, and an alternative without a lambda does
// not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types have no name to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

DownloadError DownloadError::network(std::string d, std::optional<int> http_status,
                                     std::optional<std::uint64_t> retry_after_secs) {
    // The flags not named here keep their false defaults, so an error built this way is never
    // unreachable or source-changed, whatever its status.
    return DownloadError{
        Network{.description = std::move(d), .http_status = http_status, .retry_after_secs = retry_after_secs}};
}
DownloadError DownloadError::unreachable(std::string d) {
    return DownloadError{Network{.description = std::move(d), .unreachable = true}};
}
DownloadError DownloadError::io(std::string t) { return DownloadError{Io{std::move(t)}}; }
DownloadError DownloadError::hash_mismatch(std::string expected, std::string computed) {
    return DownloadError{HashMismatch{std::move(expected), std::move(computed)}};
}
DownloadError DownloadError::cancelled() { return DownloadError{Cancelled{}}; }
DownloadError DownloadError::circuit_open() { return DownloadError{CircuitOpen{}}; }
DownloadError DownloadError::assembly_failed(std::string r) { return DownloadError{AssemblyFailed{std::move(r)}}; }
// Same kind as final_other: only the lasting flag tells the two apart, and display() does not show
// it.
DownloadError DownloadError::other(std::string m) { return DownloadError{Other{std::move(m), false}}; }
DownloadError DownloadError::final_other(std::string m) { return DownloadError{Other{std::move(m), true}}; }
DownloadError DownloadError::source_changed(std::string d) {
    return DownloadError{Network{.description = std::move(d), .source_changed = true}};
}
DownloadError DownloadError::wrong_file(std::string d) {
    return DownloadError{Network{.description = std::move(d), .wrong_file = true}};
}

bool DownloadError::is_source_changed() const {
    const auto* n = as<Network>();
    return n && n->source_changed;
}

bool DownloadError::is_unreachable() const {
    const auto* n = as<Network>();
    return n && n->unreachable;
}

std::string DownloadError::display() const {
    // std::visit needs one return type from all the lambdas, hence the explicit std::string around
    // bare literals.
    return std::visit(
        Overloaded{
            [](const Network& n) { return "Network error: " + n.description; },
            [](const Io& e) { return "I/O error: " + e.text; },
            [](const HashMismatch& h) {
                // The constant already ends in "expected ", so digests AB and CD read "Hash
                // mismatch — expected AB, got CD".
                return std::string(HASH_MISMATCH_TEXT_START) + h.expected + ", got " + h.computed;
            },
            [](const Cancelled&) { return std::string("Download was cancelled"); },
            [](const CircuitOpen&) { return std::string("Service unavailable \u2014 circuit breaker is open"); },
            [](const AssemblyFailed& a) { return "File assembly failed: " + a.reason; },
            [](const Other& o) { return o.message; },
        },
        detail_);
}

}  // namespace velmora
