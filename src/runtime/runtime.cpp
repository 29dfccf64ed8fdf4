#include "runtime/runtime.hpp"

#include <algorithm>
#include <system_error>

namespace velmora {

Runtime::Runtime(unsigned blocking_threads) : guard_(asio::make_work_guard(io_)), pool_(blocking_threads) {}

Result<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned workers, unsigned blocking_threads) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    if (blocking_threads == 0) blocking_threads = std::max(8u, 2 * workers);
    try {
        std::unique_ptr<Runtime> rt(new Runtime(blocking_threads));
        rt->workers_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
        }
        return rt;
    } catch (const std::system_error& e) {
        return fail(std::string(e.what()));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    // Blocking work gets its limit; then every task still parked on a completion (a blocking job
    // that goes on, a join of workers its own frame keeps) is let go of while io_ exists, so
    // none of them holds io_'s work when io_ goes.
    pool_.stop(BLOCKING_STOP_LIMIT);
    asio::use_service<ParkedCompletions>(io_).let_go_all();
    // io_ is destroyed last: its pending handlers (suspended tasks) are dropped unresumed.
}

std::string describe_panic(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
        return "task failed";
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "task panicked with a non-standard exception";
    }
}

}  // namespace velmora
