// Keeps the storage device busy with the combined file while it is still being built: a thread
// starts the write-back of each stretch as it is appended, so the final sync has little left to
// wait for. The copying thread itself never waits for the device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "files/files.hpp"

namespace velmora {

class BackgroundWriteback {
public:
    // `file` must outlive this object; write-back starts in stretches of at least `step` bytes.
    BackgroundWriteback(const File& file, std::uint64_t step);
    // Stops the thread; what it has started goes on in the operating system.
    ~BackgroundWriteback();
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

    // The file's first `end` bytes are written; cheap enough to call after every block.
    void written_up_to(std::uint64_t end);

private:
    void run();

    const File& file_;
    const std::uint64_t step_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: started once everything above is ready
};

}  // namespace velmora
