// BreakerRegistry: one circuit breaker per server, so that a mirror that keeps failing does not
// shut off the next one. main owns the program's registry and hands it to every job; a breaker
// lives as long as the registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "circuit_breaker/circuit_breaker.hpp"

namespace velmora {

class BreakerRegistry {
public:
    BreakerRegistry() = default;  // a breaker per server, made on first use, real clock
    // Every server shares `shared`: the one-breaker setup of a caller that wants a breaker it
    // can look at (tests).
    explicit BreakerRegistry(std::shared_ptr<CircuitBreaker> shared) : shared_(std::move(shared)) {}

    BreakerRegistry(const BreakerRegistry&) = delete;
    BreakerRegistry& operator=(const BreakerRegistry&) = delete;

    // The breaker of `server` (a host, with its port when it is not the scheme's). The reference
    // stays valid for the registry's life.
    CircuitBreaker& for_server(std::string_view server);

    // How many servers have a breaker of their own (diagnostics, tests).
    std::size_t size() const;

private:
    std::shared_ptr<CircuitBreaker> shared_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<CircuitBreaker>, std::less<>> by_server_;
};

// What a job's settings name: the registry the job's requests go through. Made from a registry
// (main's), or from one breaker that every server then shares (a test's own).
class Breakers {
public:
    Breakers() = default;
    Breakers(std::shared_ptr<BreakerRegistry> registry) : registry_(std::move(registry)) {}  // NOLINT: implicit
    Breakers(std::shared_ptr<CircuitBreaker> shared)                                         // NOLINT: implicit
        : registry_(shared ? std::make_shared<BreakerRegistry>(std::move(shared)) : nullptr) {}

    explicit operator bool() const { return registry_ != nullptr; }
    BreakerRegistry& registry() const { return *registry_; }

private:
    std::shared_ptr<BreakerRegistry> registry_;
};

}  // namespace velmora
