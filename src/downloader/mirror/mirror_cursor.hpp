// MirrorBoard: which of a job's mirrors is in use and the notice of the last change, as the engine
// moves through them and the user interface reads it. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/download_error.hpp"

namespace velmora {

struct MirrorView {
    std::size_t number = 0;  // 1-based number of the mirror in use; 0 before the job starts
    std::size_t count = 0;   // how many usable mirrors the job has
    std::string server;      // the server of the mirror in use (server_of)
    std::string notice;      // the last change of mirror, for the screen; empty before any
    std::string reason;      // why the mirror before was left: its error's text
    bool operator==(const MirrorView&) const = default;
};

class MirrorBoard {
public:
    void set(MirrorView view);
    MirrorView read() const;

private:
    mutable std::mutex mutex_;
    MirrorView view_;
};

// "Mirror 1 of 4 (us1.example.net) failed, switched to mirror 2 (eu1.example.net)"
std::string mirror_notice(const MirrorView& from, const MirrorView& to);

// " (mirror 2 of 4: eu1.example.net)" for a job with more than one mirror; empty otherwise.
std::string mirror_suffix(const MirrorView& view);

}  // namespace velmora
