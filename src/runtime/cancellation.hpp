// A tree of cancellation tokens: cancelling a token cancels every token derived from it;
// cancelling a child never touches its parent. Cheap to copy (copies share one node).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace velmora {

namespace detail {
struct CancelNode;
}

class CancellationToken {
public:
    CancellationToken();  // a new root, not cancelled

    // A token cancelled when this one is (or when cancelled itself). Dropping every copy of the
    // child detaches it from the parent.
    CancellationToken child() const;

    void cancel() const;
    bool is_cancelled() const;

    // Completes when the token is cancelled (at once if it already is). Supports per-operation
    // cancellation, so it can be raced against other waits with `||`.
    boost::asio::awaitable<void> cancelled() const;

private:
    explicit CancellationToken(std::shared_ptr<detail::CancelNode> n) : node_(std::move(n)) {}
    std::shared_ptr<detail::CancelNode> node_;
};

namespace detail {

// Turns a throwing `op` into a value, so that it counts as finished in a `||` race: asio's `||`
// only ends on a success and would otherwise go on waiting for the other side.
template <class T>
boost::asio::awaitable<std::optional<T>> caught(boost::asio::awaitable<T> op, std::exception_ptr& failure) {
    try {
        co_return co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::nullopt;
}

}  // namespace detail

// Runs `op` unless `token` is cancelled first: nullopt then, with `op` cancelled. An exception
// thrown by `op` ends the race and comes out of here, instead of leaving the caller waiting for a
// cancellation that may never come.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_cancelled(const CancellationToken& token,
                                                          boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (token.is_cancelled()) co_return std::nullopt;
    std::exception_ptr failure;
    auto raced = co_await (token.cancelled() || detail::caught(std::move(op), failure));
    if (raced.index() == 0) co_return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    co_return std::move(std::get<1>(raced));
}

}  // namespace velmora
