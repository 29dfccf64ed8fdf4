// Turns the bytes a terminal sends (keys, escape sequences, UTF-8, pastes, focus and mouse
// reports) into events. Pure and incremental: bytes may arrive split across reads.
//
// Usage:
//   InputDecoder dec;
//   dec.feed(bytes_read);                // any split of the input stream
//   while (auto ev = dec.next()) ...     // complete events, in order
//   if (dec.has_pending_escape()) ...    // a lone ESC so far: wait briefly for more bytes, then
//   dec.flush_escape();                  // ...give up and report it as the Esc key
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/event.hpp"

namespace velmora::terminal {

class InputDecoder {
public:
    // Input beyond this inside one escape sequence or paste is dropped (keeps memory bounded
    // when a peer sends garbage).
    static constexpr std::size_t MAX_SEQUENCE_BYTES = 64;
    static constexpr std::size_t MAX_PASTE_BYTES = 1 << 20;

    void feed(std::string_view bytes);

    // The next complete event, if any.
    std::optional<Event> next();

    // True when the bytes so far end in an incomplete sequence that starts with ESC: it may be
    // the Esc key or the start of a longer sequence still in transit.
    bool has_pending_escape() const noexcept;

    // Ends the wait for the rest of a sequence: a lone ESC becomes the Esc key, ESC [ and ESC O
    // become Alt+[ and Alt+Shift+O, a longer unfinished sequence is dropped. Pastes in progress
    // are kept.
    void flush_escape();

private:
    void decode();
    // Each returns the bytes consumed, 0 when `in` holds only the start of a sequence.
    std::size_t decode_one(std::string_view in);
    std::size_t decode_csi(std::string_view in);
    std::size_t decode_ss3(std::string_view in);
    std::size_t decode_paste(std::string_view in);
    void push(Event ev) { events_.push_back(std::move(ev)); }

    std::string pending_;
    std::deque<Event> events_;
    bool in_paste_ = false;
    bool skipping_ = false;  // rest of an overlong sequence, up to its final byte
    std::string paste_;
};

}  // namespace velmora::terminal
