// The write-back thread of the finishing step.
#include "downloader/finish/background_writeback.hpp"

namespace velmora {

BackgroundWriteback::BackgroundWriteback(const File& file, std::uint64_t step)
    : file_(file), step_(step), thread_([this] { run(); }) {}

BackgroundWriteback::~BackgroundWriteback() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void BackgroundWriteback::written_up_to(std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        if (end <= written_) return;
        written_ = end;
        if (written_ - started_ < step_) return;
    }
    wake_.notify_one();
}

void BackgroundWriteback::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || written_ - started_ >= step_; });
        if (stop_) return;
        const std::uint64_t from = started_;
        const std::uint64_t to = written_;
        started_ = to;
        lock.unlock();
        file_.start_writeback(from, to - from);  // may wait for the device's queue: not under the lock
        lock.lock();
    }
}

}  // namespace velmora
