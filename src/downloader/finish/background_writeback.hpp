// Keeps the storage device busy with the combined file while it is still being built: a thread
// starts the write-back of each stretch as it is appended and syncs the file every so often, so
// that the final sync has little left to wait for. The copying thread never waits for the device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "files/files.hpp"

namespace velmora {

// Syncs the file's bytes [from, to) and then the file itself, waiting for at most `stretch` bytes
// at a time and asking `stop` in between: a sync of gigabytes to a slow device would otherwise hold
// whoever waits for it (a quit, say) for minutes. Interrupted when `stop` said yes; what was written
// out so far stays written.
Result<void, IoError> sync_in_stretches(const File& file, std::uint64_t from, std::uint64_t to, std::uint64_t stretch,
                                        const std::function<bool()>& stop);

class BackgroundWriteback {
public:
    // `file` must outlive this object. Write-back starts in stretches of at least `step` bytes;
    // the file is synced whenever at least `sync_step` more bytes were written since the last,
    // `step` bytes at a time. Once `cancelled` says yes, a sync on the way is cut short.
    BackgroundWriteback(
        const File& file, std::uint64_t step, std::uint64_t sync_step,
        std::function<bool()> cancelled = [] { return false; });
    // Stops the thread; what it has started goes on in the operating system.
    ~BackgroundWriteback();
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

    // The file's first `end` bytes are written; cheap enough to call after every block.
    void written_up_to(std::uint64_t end);

    // Stops the thread once it has dealt with what it was handed, and gives the first failed
    // sync on the way. The operating system reports a device error to one sync only: when it
    // was one of these, the final sync may succeed, so the caller must treat it as its own.
    Result<void, IoError> stop();

private:
    void run();

    const File& file_;
    const std::uint64_t step_;
    const std::uint64_t sync_step_;
    const std::function<bool()> cancelled_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t synced_ = 0;  // thread only
    std::optional<IoError> failure_;
    bool stop_ = false;
    std::thread thread_;  // last: started once everything above is ready
};

}  // namespace velmora
