// The engine: attempts repeated by the attempt loop, with the job's controls and settings.
#include "downloader/engine.hpp"

#include "downloader/attempt.hpp"
#include "downloader/attempt_loop.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_engine(const JobInputs& in) {
    AttemptFn attempt = [&in] { return run_attempt(in); };
    co_return co_await run_attempts(std::move(attempt), in.progress, in.controls.token, in.settings.retry_second);
}

}  // namespace velmora
