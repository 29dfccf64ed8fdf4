// A combined file that passed its check but could not take the final name: on Windows a virus
// scanner or a still-running older installer can hold the target for a while. The finishing step
// keeps the file under its temporary name and the job notes it (in its HeldRecord), so that the
// job's next attempt only retries the rename instead of combining and hashing the whole installer
// again. The note lives as long as the job; a later run's preparation turns the file back into
// part 0 as after any interrupted finishing, and the finishing runs again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "downloader/verify/digest_check.hpp"
#include "files/files.hpp"
#include "runtime/cancellation.hpp"

namespace velmora {

// How often, and how far apart, the final rename is tried before the step gives up: enough to
// ride out a scan of the new file, short enough not to hold the job up.
inline constexpr int FINAL_RENAME_TRIES = 4;
inline constexpr std::chrono::milliseconds FINAL_RENAME_PAUSE{250};

// The checked file as it was when it was kept. Blocking: call off the runtime's worker threads.
struct KeptVerifiedFile {
    std::filesystem::path path;
    std::uintmax_t length = 0;
    std::filesystem::file_time_type written;
    std::optional<std::string> digest;  // "<algorithm>:<expected, lower case>"; nullopt: none

    // `path` as it is now, checked against `digest` (nullopt: a download without a digest,
    // complete and synced); nullopt when the file cannot be looked at.
    static std::optional<KeptVerifiedFile> note(const std::filesystem::path& path,
                                                const std::optional<DigestCheck>& digest);
    // Whether the file at `path` is still this one (same length and time of the last write),
    // kept for the same digest.
    bool unchanged(const std::optional<DigestCheck>& digest) const;
};

// Renames `from` to `to`, trying again after a short pause while the rename fails (up to
// FINAL_RENAME_TRIES); the last failure when none succeeded, IoError::cancelled() once `token` is.
Result<void, IoError> rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const CancellationToken& token);

}  // namespace velmora
