// run_engine: the download engine both download methods run: the attempt loop over
// run_attempt with the job's inputs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "downloader/job_inputs.hpp"
#include "errors/download_error.hpp"

namespace velmora {

// The message of the Done snapshot when the final file was already there and verified.
inline constexpr const char* ALREADY_THERE_MESSAGE = "Already downloaded and verified";

// Success when an attempt completed (Done published); otherwise the error that ended the loop.
boost::asio::awaitable<Result<void, DownloadError>> run_engine(JobInputs in);

}  // namespace velmora
