// The "HTTP" download method's entry point onto the engine.
#include "downloader/workers/http_backend.hpp"

#include "downloader/engine.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_http_backend(const JobInputs& in) { return run_engine(in); }

}  // namespace velmora
