// The one value the engine publishes for the user interface (ProgressSnapshot), its status
// tags, the per-chunk figures, and the redraw hook that follows every publication.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct ChunkTelemetry {
    std::uint64_t index = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t size = 0;
    bool complete = false;
    bool operator==(const ChunkTelemetry&) const = default;
};

struct DownloadStatus {
    enum class Tag : std::uint32_t {
        Idle = 0,
        Downloading = 1,
        Paused = 2,
        Retrying = 3,
        Verifying = 4,
        Assembling = 5,
        Done = 6,
        Failed = 7,
        Cancelled = 8,
    };
    Tag tag = Tag::Idle;
    std::uint32_t attempt = 0;     // Retrying only
    std::uint64_t delay_secs = 0;  // Retrying only

    static DownloadStatus retrying(std::uint32_t attempt, std::uint64_t delay_secs) {
        return {Tag::Retrying, attempt, delay_secs};
    }
    bool operator==(const DownloadStatus&) const = default;
    bool operator==(Tag t) const { return tag == t; }
};

struct ProgressSnapshot {
    std::vector<ChunkTelemetry> chunks;
    std::optional<std::string> message;
    DownloadStatus status;
    // Downloading: bytes on disk, including what the attempt found there; Assembling: bytes
    // combined; Verifying and Done: the total.
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;  // the attempt's planned size; 0 before the first Downloading
    // Downloading: bytes per second, averaged over the attempt's transfer. Verifying: the share
    // of the file hashed so far, in percent (0 to 100), not a speed. Other phases: 0.
    double speed = 0.0;
    // Downloading: seconds left at `speed` (infinity while it is 0). Other phases: 0.
    double eta_secs = 0.0;
    bool operator==(const ProgressSnapshot&) const = default;
};

// Asks the user interface to draw again soon. Thread-safe, cheap to copy; an inert hook (the
// default) does nothing.
class RepaintHook {
public:
    RepaintHook() = default;
    explicit RepaintHook(std::function<void()> fn) : fn_(std::make_shared<std::function<void()>>(std::move(fn))) {}
    void request_redraw() const {
        if (fn_ && *fn_) (*fn_)();
    }

private:
    std::shared_ptr<const std::function<void()>> fn_;
};

}  // namespace velmora
