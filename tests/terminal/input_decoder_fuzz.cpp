// Fuzz target for the input decoder: any bytes, fed whole, byte by byte and in two pieces,
// must give the same events, and every event must be well formed. Built as a libFuzzer target
// with clang; the same function runs over the seed corpus as a plain test in every build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "terminal/input_decoder.hpp"

namespace {

using velmora::terminal::Event;
using velmora::terminal::InputDecoder;

void check(bool ok) {
    if (!ok) std::abort();
}

void drain(InputDecoder& d, std::vector<Event>& out) {
    while (auto ev = d.next()) {
        if (const auto* k = std::get_if<velmora::terminal::KeyEvent>(&*ev)) {
            check(k->ch <= 0x10FFFF && !(k->ch >= 0xD800 && k->ch <= 0xDFFF));
            check(k->code == velmora::terminal::KeyCode::Char || k->ch == 0);
        }
        if (const auto* p = std::get_if<velmora::terminal::PasteEvent>(&*ev))
            check(p->text.size() <= InputDecoder::MAX_PASTE_BYTES);
        out.push_back(std::move(*ev));
    }
}

std::vector<Event> feed_pieces(std::string_view bytes, std::size_t piece) {
    InputDecoder d;
    std::vector<Event> out;
    for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
        d.feed(bytes.substr(pos, piece));
        drain(d, out);
    }
    d.flush_escape();
    drain(d, out);
    check(!d.has_pending_escape());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto whole = feed_pieces(bytes, bytes.size() + 1);
    check(feed_pieces(bytes, 1) == whole);
    if (size > 2) check(feed_pieces(bytes, 1 + data[0] % (size - 1)) == whole);
    return 0;
}
