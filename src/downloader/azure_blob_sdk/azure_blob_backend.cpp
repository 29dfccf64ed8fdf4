// Runs the very attempt loop the HTTP method runs and passes its outcome on unchanged.
#include "downloader/azure_blob_sdk/azure_blob_backend.hpp"

#include "downloader/attempt.hpp"
#include "downloader/attempt_loop.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_azure_blob_sdk_backend(const JobInputs& in) {
    AttemptFn attempt = [&in] { return run_attempt(in); };
    co_return co_await run_attempts(std::move(attempt), in.progress, in.repaint, in.controls.token,
                                    in.settings.retry_second);
}

}  // namespace velmora
