// The "Azure Blob SDK" download method's entry point onto the same engine, outcome unchanged.
#include "downloader/azure_blob_sdk/azure_blob_backend.hpp"

#include "downloader/engine.hpp"

namespace velmora {

boost::asio::awaitable<Result<void, DownloadError>> run_azure_blob_sdk_backend(const JobInputs& in) {
    return run_engine(in);
}

}  // namespace velmora
