// The board's guarded view and the texts the screen shows of it.
#include "downloader/mirror/mirror_board.hpp"

namespace velmora {

// Holds one mirror view behind a mutex: set() replaces the whole view and read() hands back a
// copy, so a reader never sees half of an update. The text builders work on the views passed to
// them and take no lock.
void MirrorBoard::set(MirrorView view) {
    std::lock_guard lock(mutex_);
    view_ = std::move(view);
}

MirrorView MirrorBoard::read() const {
    std::lock_guard lock(mutex_);
    return view_;
}

namespace {
std::string mirror_of(const MirrorView& v) {
    return "mirror " + std::to_string(v.number) + " of " + std::to_string(v.count);
}
}  // namespace

std::string mirror_notice(const MirrorView& from, const MirrorView& to, const DownloadError& why) {
    return "Mirror " + std::to_string(from.number) + " of " + std::to_string(from.count) + " (" + from.server +
           ") failed (" + why.display() + "); switched to " + mirror_of(to) + ": " + to.server;
}

std::string mirror_suffix(const MirrorView& view) {
    // A count of 0 or 1 gives empty text.
    if (view.count < 2) return {};
    return " (" + mirror_of(view) + ": " + view.server + ")";
}

}  // namespace velmora
