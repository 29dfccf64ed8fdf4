// The token tree: a node per token, children held weakly so that dropping a child detaches it.
#include "runtime/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/waiter.hpp"

namespace velmora {

namespace detail {

// Parent and child links are both weak, so neither keeps the other alive; with root, middle and
// leaf, dropping every copy of middle cuts leaf off from root.
struct CancelNode {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::weak_ptr<CancelNode> parent;
    std::vector<std::weak_ptr<CancelNode>> children;
    std::vector<std::weak_ptr<Waiter>> waiters;

    ~CancelNode() {
        // This node's weak references have already expired here, so the sweep removes its own
        // entry.
        if (auto p = parent.lock()) {
            std::lock_guard lock(p->mutex);
            std::erase_if(p->children, [](const auto& c) { return c.expired(); });
        }
    }

    void cancel() {
        std::vector<std::weak_ptr<CancelNode>> kids;
        std::vector<std::weak_ptr<Waiter>> ws;
        {
            std::lock_guard lock(mutex);
            // Set under the mutex that add_waiter and child() hold while checking it: a
            // registration either lands before the swaps or sees the flag. Repeated calls stop
            // here.
            if (cancelled.exchange(true)) return;
            kids.swap(children);
            ws.swap(waiters);
        }
        for (auto& w : ws) {
            if (auto s = w.lock()) s->fire();
        }
        // Needs the mutex released: if `n` turns out to be the child's last owner, its destructor
        // locks this same mutex.
        for (auto& k : kids) {
            if (auto n = k.lock()) n->cancel();
        }
    }

    // Registers w to fire on cancellation; fires it now when already cancelled.
    void add_waiter(const std::shared_ptr<Waiter>& w) {
        {
            std::lock_guard lock(mutex);
            if (!cancelled.load()) {
                // Waits that lost a race leave expired entries behind; drop them as we go.
                std::erase_if(waiters, [](const auto& x) { return x.expired(); });
                waiters.push_back(w);
                return;
            }
        }
        w->fire();
    }
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::CancelNode>()) {}

CancellationToken CancellationToken::child() const {
    auto c = std::make_shared<detail::CancelNode>();
    c->parent = node_;
    bool cancel_now = false;
    {
        std::lock_guard lock(node_->mutex);
        if (node_->cancelled.load()) {
            cancel_now = true;
        } else {
            std::erase_if(node_->children, [](const auto& x) { return x.expired(); });
            node_->children.push_back(c);
        }
    }
    // The new node has no waiters or children yet, so this only sets its flag.
    if (cancel_now) c->cancel();
    return CancellationToken(std::move(c));
}

void CancellationToken::cancel() const { node_->cancel(); }

bool CancellationToken::is_cancelled() const { return node_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    // Keeps the node alive while suspended. The body starts only when awaited, so the token must
    // still exist then.
    auto node = node_;
    if (node->cancelled.load()) co_return;
    auto w = std::make_shared<Waiter>();
    // A cancel since the check above is not missed: add_waiter checks again under the lock and
    // fires at once.
    node->add_waiter(w);
    co_await w->wait();
}

}  // namespace velmora
