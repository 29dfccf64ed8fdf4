// The finishing step in one pass: part 0 becomes the combined file under its temporary name,
// parts 1..n-1 are read once and appended while a second thread hashes the same buffers (only
// the bytes hashing-while-downloading has not covered), the file is synced and checked, and
// only a verified (or digest-less) file takes the final name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/record.hpp"
#include "common/result.hpp"
#include "digest/hasher.hpp"
#include "downloader/finish/kept_verified_file.hpp"
#include "downloader/finish/prefix_hasher.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/progress/progress_channel.hpp"
#include "downloader/verify/digest_check.hpp"
#include "errors/download_error.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

// Each read from a part file asks for at most this much; also the size of the hashing buffers.
inline constexpr std::size_t ASSEMBLY_BUFFER_SIZE = 1048576;
// An Assembling snapshot is published each time the combined bytes grew by at least this much.
inline constexpr std::uint64_t ASSEMBLY_REPORT_STEP = 2097152;
// The combined file's write-back starts in stretches of this size while it is built, and the
// file is synced each time this much more of it was written.
inline constexpr std::uint64_t WRITEBACK_STEP = 8388608;
inline constexpr std::uint64_t WRITEBACK_SYNC_STEP = 67108864;
// A Verifying snapshot is published whenever the hashed share of what was left grew this much.
inline constexpr std::uint64_t VERIFYING_REPORT_STEP = 5;

// Where the finishing step works: every path lies in the save directory.
struct FinishPlan {
    DownloadLayout layout{};                     // the combined file, the final one and the record
    std::vector<std::filesystem::path> parts{};  // in byte order
    std::vector<std::uint64_t> chunk_sizes{};    // one per part
    std::optional<DigestCheck> digest{};
    // The combined file's write-back steps (tests make them small enough to reach).
    std::uint64_t writeback_step = WRITEBACK_STEP;
    std::uint64_t writeback_sync_step = WRITEBACK_SYNC_STEP;
    // The job's note of a checked file kept because the final rename failed (see
    // kept_verified_file.hpp); set, cleared and read by the step. Null: nothing is noted.
    std::optional<KeptVerifiedFile>* kept = nullptr;
};

// Blocking. Publishes Assembling (combined bytes of the planned total; chunk 0 counts as soon
// as it is renamed), then Verifying while hashing has anything left (its share of what was left
// in `speed`, the total as done and total). `prefix` holds what was hashed while downloading
// (an empty prefix is fine). Outcomes:
//   success: the final name holds the verified file; parts and record are deleted.
//   HashMismatch: the combined file, the parts and the record are deleted; a file already under
//     the final name is left untouched (nothing was renamed).
//   AssemblyFailed / Io: part 0 is put back (the combined file cut to chunk 0 and renamed), the
//     other parts stay, so the next attempt only does the finishing again.
//   Cancelled: files stay as they are; the next attempt's preparation recovers them.
Result<void, DownloadError> combine_and_verify(const FinishPlan& plan, HashedPrefix prefix,
                                               const CancellationToken& token, const ProgressPublisher& progress);

// Blocking. When an earlier attempt of the job kept plan.layout.assembling checked against
// plan.digest because its final rename failed (*plan.kept, and the file is unchanged since), retries only
// that rename: success leaves the final file and deletes plan.parts and the record, as after a
// finished download; a failure (AssemblyFailed) keeps the file for the next try. nullopt when
// there is no such file: the attempt has to do everything.
std::optional<Result<void, DownloadError>> rename_kept_file(const FinishPlan& plan, const CancellationToken& token);

// Runs combine_and_verify on the blocking pool; a crash of the job is AssemblyFailed with
// "assembly thread panicked: " + description.
boost::asio::awaitable<Result<void, DownloadError>> run_finishing(RuntimeHandle rt, FinishPlan plan,
                                                                  HashedPrefix prefix, CancellationToken token,
                                                                  ProgressPublisher progress);

}  // namespace velmora
