// The "Azure Blob SDK" download method: a separate entry point onto the same engine (same
// requests, files and snapshots as the HTTP method); only the wizard's display differs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "errors/download_error.hpp"
#include "downloader/job_inputs.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_azure_blob_sdk_backend(const JobInputs& in);

}  // namespace velmora
