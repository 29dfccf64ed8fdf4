// Hash verification: hashes the final file on the blocking pool (the digest digest_check_for
// chooses; none, nothing to check) and compares with the catalogue's digest.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "api/record.hpp"
#include "common/result.hpp"
#include "digest/hasher.hpp"
#include "downloader/progress/progress_channel.hpp"
#include "errors/download_error.hpp"
#include "files/files.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

// Each read asks for at most this much.
inline constexpr std::size_t HASH_BUFFER_SIZE = 262144;
// A Verifying snapshot is published whenever the hashed share grew by this many points.
inline constexpr std::uint64_t VERIFY_REPORT_STEP = 5;

// How hash_file reports the hashed share of the file, on the hashing thread.
using PercentSink = std::function<void(std::uint64_t)>;

// Blocking. Hashes `path` with `algorithm` and returns the lower-case hex digest. `percent`
// receives the hashed share of the file (0 to 100) each time it grew by VERIFY_REPORT_STEP points;
// nothing for an empty file. Cancellation yields IoError::cancelled().
Result<std::string, IoError> hash_file(const std::filesystem::path& path, const CancellationToken& token,
                                       DigestAlgorithm algorithm, const PercentSink& percent);

// Chooses the digest from `record` (digest_check_for), runs hash_file on the blocking pool, which
// publishes each percentage as a Verifying snapshot (the total as done and total, the percentage
// in `speed`), and compares ignoring case and surrounding white space; a digest that is not well
// formed never matches. Success also when the record has no (or an empty) digest. Errors: Cancelled,
// Io, HashMismatch (both digests in upper case), Other("hash verification thread panicked: " +
// description). `record` is copied when the coroutine starts: await the result directly
// (co_await run_verification(...)) so it is still alive then.
boost::asio::awaitable<Result<void, DownloadError>> run_verification(RuntimeHandle rt, std::filesystem::path final_path,
                                                                     const Velmora580Download& record,
                                                                     std::uint64_t total, CancellationToken job_token,
                                                                     ProgressPublisher progress);

}  // namespace velmora
