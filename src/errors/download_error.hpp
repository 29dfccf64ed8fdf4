// DownloadError: the nine kinds of failure of the download engine and their display texts.
#pragma once

#include <string>

namespace velmora {

class DownloadError {
public:
    enum class Kind {
        Network = 0,
        Io = 1,
        HashMismatch = 2,
        ApiNoData = 3,
        NoValidUri = 4,
        Cancelled = 5,
        CircuitOpen = 6,
        AssemblyFailed = 7,
        Other = 8,
    };

    DownloadError() = default;  // Other with an empty message; prefer the named constructors

    static DownloadError network(std::string http_error_description);
    static DownloadError io(std::string io_error_text);
    static DownloadError hash_mismatch(std::string expected, std::string computed);
    static DownloadError api_no_data();
    static DownloadError no_valid_uri();
    static DownloadError cancelled();
    static DownloadError circuit_open();
    static DownloadError assembly_failed(std::string reason);
    static DownloadError other(std::string message);
    // An Other failure that no new attempt can mend (another job holds the file, the disk is
    // too small): the attempt loop ends at once instead of retrying it.
    static DownloadError final_other(std::string message);
    // A Network failure saying the server's file is no longer the one the part files came
    // from: the attempt discards them, so the next one starts from nothing.
    static DownloadError source_changed(std::string http_error_description);

    Kind kind() const { return kind_; }
    bool is_cancelled() const { return kind_ == Kind::Cancelled; }
    // False for failures that repeating the attempt cannot change.
    bool is_retryable() const { return retryable_; }
    bool is_source_changed() const { return source_changed_; }

    // The text users read, e.g. "Network error: error decoding response body".
    std::string display() const;

private:
    DownloadError(Kind k, std::string a = {}, std::string b = {}) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
    Kind kind_ = Kind::Other;
    std::string a_;
    std::string b_;
    bool retryable_ = true;
    bool source_changed_ = false;
};

}  // namespace velmora
