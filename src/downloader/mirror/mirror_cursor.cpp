// The cursor's walk over the mirrors, and the texts the screen shows of it.
#include "downloader/mirror/mirror_cursor.hpp"

#include <algorithm>

#include "downloader/engine_settings.hpp"

namespace velmora {

namespace {

// Walks a job's mirrors in a circle from a chosen start, keeping the index in use and how many
// mirrors were tried. start_at() resets the walk, and advance() moves it on while noting the error
// for left_because() and view(). One mutex guards this changing state; the list is const and never
// empty, so mirrors_[current_] is valid.
std::vector<std::string> at_least_one(std::vector<std::string> mirrors) {
    if (mirrors.empty()) mirrors.emplace_back();
    return mirrors;
}

}  // namespace

MirrorCursor::MirrorCursor(std::vector<std::string> mirrors)
    : mirrors_(at_least_one(std::move(mirrors))), left_because_(mirrors_.size()) {}

// Needs no lock, since the list never changes; a duplicate address yields its first index.
std::optional<std::size_t> MirrorCursor::find(std::string_view uri) const {
    const auto it = std::find(mirrors_.begin(), mirrors_.end(), uri);
    if (it == mirrors_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - mirrors_.begin());
}

void MirrorCursor::start_at(std::size_t index) {
    std::lock_guard lock(mutex_);
    current_ = index < mirrors_.size() ? index : 0;
    tried_ = 1;
    std::fill(left_because_.begin(), left_because_.end(), std::string());
    notice_.clear();
    reason_.clear();
}

std::string MirrorCursor::uri() const {
    std::lock_guard lock(mutex_);
    return mirrors_[current_];
}

bool MirrorCursor::has_next() const {
    std::lock_guard lock(mutex_);
    return tried_ < mirrors_.size();
}

void MirrorCursor::advance(const DownloadError& why) {
    std::lock_guard lock(mutex_);
    if (tried_ >= mirrors_.size()) return;
    // Taken before current_ moves, because the notice names the server being left.
    const MirrorView from = view_locked();
    left_because_[current_] = why.display();
    // With 3 mirrors and a start at index 2 the walk goes 2, 0, 1; tried_ is then 3 and further
    // calls return early.
    current_ = (current_ + 1) % mirrors_.size();
    ++tried_;
    reason_ = why.display();
    notice_ = mirror_notice(from, view_locked());
}

std::string MirrorCursor::left_because(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < left_because_.size() ? left_because_[index] : std::string();
}

MirrorView MirrorCursor::view() const {
    std::lock_guard lock(mutex_);
    return view_locked();
}

// The caller must hold mutex_: it is not recursive, so advance() would deadlock by calling view()
// instead.
MirrorView MirrorCursor::view_locked() const {
    return MirrorView{current_ + 1, mirrors_.size(), server_of(mirrors_[current_]), notice_, reason_};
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
