// The write-back thread of the finishing step.
#include "downloader/finish/background_writeback.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

Result<void, IoError> sync_in_stretches(const File& file, std::uint64_t from, std::uint64_t to, std::uint64_t stretch,
                                        const std::function<bool()>& stop) {
    for (std::uint64_t at = from; at < to;) {
        if (stop()) return fail(IoError::cancelled());
        const std::uint64_t len = std::min(stretch, to - at);
        if (auto w = file.write_out(at, len); !w) return w;
        at += len;
    }
    if (stop()) return fail(IoError::cancelled());
    return file.sync();
}

BackgroundWriteback::BackgroundWriteback(const File& file, std::uint64_t step, std::uint64_t sync_step,
                                         std::function<bool()> cancelled)
    : file_(file), step_(step), sync_step_(sync_step), cancelled_(std::move(cancelled)), thread_([this] { run(); }) {}

BackgroundWriteback::~BackgroundWriteback() { static_cast<void>(stop()); }

Result<void, IoError> BackgroundWriteback::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (failure_) return fail(*failure_);
    return {};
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
        if (written_ - started_ < step_) return;  // stopping, with nothing due
        const std::uint64_t from = started_;
        const std::uint64_t to = written_;
        started_ = to;
        lock.unlock();
        // Both may wait for the device: never under the lock. Starting the write-back alone
        // leaves the device's own cache to drain in the final sync, which then costs about as
        // much as writing the whole file again; the syncs on the way spread that out.
        file_.start_writeback(from, to - from);
        std::optional<IoError> failed;
        if (to - synced_ >= sync_step_) {
            // Cut short on cancellation: nobody waits for the file any more.
            auto s = sync_in_stretches(file_, synced_, to, step_, cancelled_);
            if (!s && !s.error().is_interrupted()) failed = std::move(s.error());
            synced_ = to;
        }
        lock.lock();
        if (failed) {
            failure_ = std::move(failed);
            return;
        }
    }
}

}  // namespace velmora
