// The "HTTP" download method: an entry point onto run_engine, with no behaviour of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "errors/download_error.hpp"
#include "downloader/job_inputs.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_http_backend(const JobInputs& in);

}  // namespace velmora
