// The HTTP backend is the engine itself: attempts repeated by the attempt loop.
#include "downloader/http_backend.hpp"

#include "downloader/attempt.hpp"
#include "downloader/attempt_loop.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_http_backend(const JobInputs& in) {
    AttemptFn attempt = [&in] { return run_attempt(in); };
    co_return co_await run_attempts(std::move(attempt), in.progress, in.repaint, in.controls.token,
                                    in.settings.retry_second);
}

}  // namespace velmora
