// Diff renderer: keeps the frame last shown and turns the next frame into the shortest practical
// byte string (cursor moves, truecolour/palette SGR, symbols) for the cells that changed.
//
//   Renderer r;
//   Buffer& frame = r.begin_frame(cols, rows);   // cleared, sized to the console
//   ... draw widgets into frame ...
//   std::string_view bytes = r.end_frame();       // empty when nothing changed
//   term.write(bytes);
// A size change (or invalidate()) makes the next end_frame clear the screen and draw everything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tui/buffer.hpp"

namespace velmora::tui {

class Renderer {
public:
    // The buffer to draw the next frame into: cleared, with area {0, 0, cols, rows}.
    Buffer& begin_frame(std::uint16_t cols, std::uint16_t rows);

    // Diffs the drawn frame against the last one and returns the bytes to write. The frame then
    // counts as shown (and stays readable through last_frame() or the reference begin_frame
    // gave, until the next begin_frame). On the first frame, after a size change and after
    // invalidate(), the bytes start with: reset attributes, hide cursor, clear screen. The view
    // stays valid until the next end_frame.
    std::string_view end_frame();

    const Buffer& last_frame() const noexcept { return buffers_[shown_]; }

    // Forces a full repaint with the next frame (e.g. after the screen was disturbed).
    void invalidate() noexcept { full_repaint_ = true; }

    // With `on`, every changed cell gets a cursor move of its own instead of following on from
    // the cell before: for consoles that do not track the cursor through escape sequences.
    void address_every_cell(bool on) noexcept { every_cell_ = on; }

    // Diff of two equally sized buffers appended to `out` (no clear, no cursor hiding). Exposed
    // for tests and benchmarks.
    static void diff(const Buffer& previous, const Buffer& next, std::string& out, bool every_cell = false);

private:
    Buffer buffers_[2];
    int shown_ = 1;  // index of the frame last shown; the other one is drawn into
    std::string out_;
    bool full_repaint_ = true;
    bool every_cell_ = false;
};

}  // namespace velmora::tui
