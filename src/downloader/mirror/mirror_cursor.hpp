// MirrorCursor: a job's mirrors, the one in use and why each one left behind was left. The one
// place that knows the mirror: the engine asks it for the address, the resume record for what to
// note, the screen and the window for what to show. Thread-safe (the engine moves it, the user
// interface reads it).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/download_error.hpp"

namespace velmora {

// What the screen shows of the cursor.
struct MirrorView {
    std::size_t number = 0;  // 1-based number of the mirror in use; 0 before the job starts
    std::size_t count = 0;   // how many usable mirrors the job has
    std::string server;      // the server of the mirror in use (server_of)
    std::string notice;      // the last change of mirror, for the screen; empty before any
    std::string reason;      // why the mirror before was left: its error's text
    bool operator==(const MirrorView&) const = default;
};

class MirrorCursor {
public:
    // `mirrors` in the order they are tried; an empty list becomes one empty address (which then
    // fails as the request's builder error).
    explicit MirrorCursor(std::vector<std::string> mirrors);

    std::size_t count() const { return mirrors_.size(); }
    bool several() const { return mirrors_.size() > 1; }
    // The index of `uri` in the list, if it is one of the job's mirrors.
    std::optional<std::size_t> find(std::string_view uri) const;

    // Starts the walk at `index` (the mirror a resume record names): the others follow in list
    // order, wrapping round, so every mirror gets its turn. Clears what an earlier walk noted.
    void start_at(std::size_t index);
    // The address in use.
    std::string uri() const;
    // A mirror this walk has not tried yet remains.
    bool has_next() const;
    // Leaves the mirror in use for the next one of the walk because of `why`; the notice of the
    // change goes to the view. Nothing when no mirror is left.
    void advance(const DownloadError& why);
    // Why the walk left mirror `index`; empty while it has not left it.
    std::string left_because(std::size_t index) const;

    MirrorView view() const;

private:
    MirrorView view_locked() const;

    const std::vector<std::string> mirrors_;
    mutable std::mutex mutex_;
    std::size_t current_ = 0;
    std::size_t tried_ = 1;                  // mirrors this walk has used, the current one included
    std::vector<std::string> left_because_;  // per mirror, this walk
    std::string notice_;
    std::string reason_;
};

// "Mirror 1 of 4 (us1.example.net) failed, switched to mirror 2 (eu1.example.net)"
std::string mirror_notice(const MirrorView& from, const MirrorView& to);

// " (mirror 2 of 4: eu1.example.net)" for a job with more than one mirror; empty otherwise.
std::string mirror_suffix(const MirrorView& view);

}  // namespace velmora
