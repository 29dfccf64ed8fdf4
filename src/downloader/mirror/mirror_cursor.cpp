// The board's guarded view and the texts the screen shows of it.
#include "downloader/mirror/mirror_board.hpp"

namespace velmora {

void MirrorBoard::set(MirrorView view) {
    std::lock_guard lock(mutex_);
    view_ = std::move(view);
}

MirrorView MirrorBoard::read() const {
    std::lock_guard lock(mutex_);
    return view_;
}

std::string mirror_notice(const MirrorView& from, const MirrorView& to) {
    return "Mirror " + std::to_string(from.number) + " of " + std::to_string(from.count) + " (" + from.server +
           ") failed, switched to mirror " + std::to_string(to.number) + " (" + to.server + ")";
}

std::string mirror_suffix(const MirrorView& view) {
    if (view.count < 2) return {};
    return " (mirror " + std::to_string(view.number) + " of " + std::to_string(view.count) + ": " + view.server + ")";
}

}  // namespace velmora
