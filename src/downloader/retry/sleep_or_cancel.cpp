// A timer raced against the token; the timer is dropped when the token wins.
#include "downloader/retry/sleep_or_cancel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

using namespace boost::asio::experimental::awaitable_operators;

// Waits on a steady timer and the token at once, and reports which of them ended the wait as
// success or Cancelled.
boost::asio::awaitable<Result<void, DownloadError>> sleep_or_cancel(std::chrono::nanoseconds delay,
                                                                    CancellationToken token) {
    // Tested before the timer exists, so a cancelled token gives Cancelled even for a zero delay.
    if (token.is_cancelled()) co_return fail(DownloadError::cancelled());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    auto r = co_await (token.cancelled() || timer.async_wait(boost::asio::use_awaitable));
    // The index follows the operand order of the race above: 0 is the token, 1 the timer. Swapping
    // the operands would invert the result.
    if (r.index() == 0) co_return fail(DownloadError::cancelled());
    co_return Result<void, DownloadError>{};
}

}  // namespace velmora
