// A combined file that passed its check but could not take the final name: on Windows a virus
// scanner or a still-running older installer can hold the target for a while. The finishing step
// keeps the file under its temporary name and notes it here, so that the job's next attempt only
// retries the rename instead of combining and hashing the whole installer again. The note lives
// in this process only; a later run's preparation turns the file back into part 0 as after any
// interrupted finishing, and the finishing runs again.
#pragma once

#include <chrono>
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

// Notes `assembling`, as it is now, as checked against `digest` (nullopt: a download without a
// digest, complete and synced).
void note_kept_verified(const std::filesystem::path& assembling, const std::optional<DigestCheck>& digest);
// Whether `assembling` is still the file noted for the same digest: same length and time of the
// last write. A note that no longer fits is dropped.
bool is_kept_verified(const std::filesystem::path& assembling, const std::optional<DigestCheck>& digest);
void forget_kept_verified(const std::filesystem::path& assembling);

// Renames `from` to `to`, trying again after a short pause while the rename fails (up to
// FINAL_RENAME_TRIES); the last failure when none succeeded, IoError::cancelled() once `token` is.
Result<void, IoError> rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const CancellationToken& token);

}  // namespace velmora
