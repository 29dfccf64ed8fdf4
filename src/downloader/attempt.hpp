// run_attempt: one whole try at the download, from the size probe through the parallel chunk
// transfer to assembly, verification and the final Done snapshot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/result.hpp"
#include "downloader/attempt_loop.hpp"
#include "errors/download_error.hpp"
#include "downloader/parts/held_record.hpp"
#include "downloader/job_inputs.hpp"

namespace velmora {

// The message of the Other error when the probe learnt no size.
inline constexpr const char* SIZE_UNKNOWN_MESSAGE =
    "Could not determine file size from server (Content-Length and Content-Range both missing)";

// Success means the file is complete, verified (when the record has a digest) and Done was
// published. Whether a failure is retried is the attempt loop's decision; the outcome also says how
// many bytes the workers added to the part files (as the part ledger counts them; bytes thrown
// away count for nothing). It downloads from the mirror the cursor names when it starts.
// `record` is the job's locked resume record; the attempt reads and rewrites it, empties it when
// the server's file changed under the part files, and never leaves it noting a mirror that
// delivered no byte.
boost::asio::awaitable<AttemptOutcome> run_attempt(JobInputs in, std::shared_ptr<HeldRecord> record);

}  // namespace velmora
