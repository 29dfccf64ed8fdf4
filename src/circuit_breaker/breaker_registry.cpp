// The registry's map of breakers, or the one breaker it was given for all.
#include "circuit_breaker/breaker_registry.hpp"

namespace velmora {

CircuitBreaker& BreakerRegistry::for_server(std::string_view server) {
    if (shared_) return *shared_;
    std::lock_guard lock(mutex_);
    auto it = by_server_.find(server);
    if (it == by_server_.end()) it = by_server_.emplace(std::string(server), std::make_unique<CircuitBreaker>()).first;
    return *it->second;
}

std::size_t BreakerRegistry::size() const {
    std::lock_guard lock(mutex_);
    return by_server_.size();
}

}  // namespace velmora
