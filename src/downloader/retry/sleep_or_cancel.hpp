// sleep_or_cancel: the back-off wait between two attempts, cut short by cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "common/result.hpp"
#include "errors/download_error.hpp"
#include "runtime/cancellation.hpp"

namespace velmora {

// Success when `delay` has passed; Cancelled when the token is cancelled first.
boost::asio::awaitable<Result<void, DownloadError>> sleep_or_cancel(std::chrono::nanoseconds delay,
                                                                    CancellationToken token);

}  // namespace velmora
