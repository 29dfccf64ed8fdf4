// Display texts of the download error kinds.
#include "errors/download_error.hpp"

namespace velmora {

DownloadError DownloadError::network(std::string d) { return {Kind::Network, std::move(d)}; }
DownloadError DownloadError::io(std::string t) { return {Kind::Io, std::move(t)}; }
DownloadError DownloadError::hash_mismatch(std::string expected, std::string computed) {
    return {Kind::HashMismatch, std::move(expected), std::move(computed)};
}
DownloadError DownloadError::api_no_data() { return {Kind::ApiNoData}; }
DownloadError DownloadError::no_valid_uri() { return {Kind::NoValidUri}; }
DownloadError DownloadError::cancelled() { return {Kind::Cancelled}; }
DownloadError DownloadError::circuit_open() { return {Kind::CircuitOpen}; }
DownloadError DownloadError::assembly_failed(std::string r) { return {Kind::AssemblyFailed, std::move(r)}; }
DownloadError DownloadError::other(std::string m) { return {Kind::Other, std::move(m)}; }

std::string DownloadError::display() const {
    switch (kind_) {
        case Kind::Network: return "Network error: " + a_;
        case Kind::Io: return "I/O error: " + a_;
        case Kind::HashMismatch: return "Hash mismatch \u2014 expected " + a_ + ", got " + b_;
        case Kind::ApiNoData: return "API returned no data for the requested SKU";
        case Kind::NoValidUri: return "Download has no valid CDN URI";
        case Kind::Cancelled: return "Download was cancelled";
        case Kind::CircuitOpen: return "Service unavailable \u2014 circuit breaker is open";
        case Kind::AssemblyFailed: return "File assembly failed: " + a_;
        case Kind::Other: return a_;
    }
    return a_;
}

}  // namespace velmora
