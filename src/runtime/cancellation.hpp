// A tree of cancellation tokens: cancelling a token cancels every token derived from it;
// cancelling a child never touches its parent. Cheap to copy (copies share one node).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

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

}  // namespace velmora
