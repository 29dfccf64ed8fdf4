// UncachedAppender: one aligned block, written past the cache when it is full.
#include "downloader/finish/uncached_appender.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmora {

UncachedAppender::UncachedAppender(File& out, const std::filesystem::path& path, std::uint64_t length,
                                   std::size_t block)
    : out_(out),
      copier_(block),
      length_(length),
      head_(static_cast<std::size_t>((UNCACHED_ALIGNMENT - length % UNCACHED_ALIGNMENT) % UNCACHED_ALIGNMENT)),
      block_size_(block) {
    auto direct = File::open_append_uncached(path);
    if (!direct) return;  // any failure: the cached handle does it all
    direct_ = std::move(*direct);
    block_.reset(static_cast<std::byte*>(::operator new[](block_size_, std::align_val_t{UNCACHED_ALIGNMENT})));
}

std::size_t UncachedAppender::room() const { return (head_ > 0 ? head_ : block_size_) - held_; }

Result<void, IoError> UncachedAppender::append(const std::byte* data, std::size_t len) {
    // Into the block only while blocks go past the cache: once a write there failed, the rest
    // of these bytes must follow the block's through the cache, never wait behind later ones.
    while (len > 0 && uncached()) {
        const std::size_t n = std::min(len, room());
        std::memcpy(block_.get() + held_, data, n);
        held_ += n;
        data += n;
        len -= n;
        if (auto a = after_added(); !a) return a;
    }
    if (len == 0) return {};
    if (auto f = finish(); !f) return f;  // what waits in the block came first
    if (auto w = out_.write_all(data, len); !w) return w;
    length_ += len;
    return {};
}

Result<std::size_t, IoError> UncachedAppender::append_from(File& in, std::size_t len) {
    if (!uncached()) {
        if (auto f = finish(); !f) return fail(std::move(f.error()));  // what waits came first
        auto n = copier_.step(in, out_, len);
        if (n) length_ += *n;
        return n;
    }
    auto n = in.read(block_.get() + held_, std::min(len, room()));
    if (!n || *n == 0) return n;
    held_ += *n;
    if (auto a = after_added(); !a) return fail(std::move(a.error()));
    return n;
}

Result<void, IoError> UncachedAppender::after_added() {
    if (head_ > 0) {
        if (held_ < head_) return {};
        head_ = 0;
        return write_cached(held_);
    }
    if (held_ < block_size_) return {};
    if (direct_.write_all(block_.get(), held_)) {
        length_ += held_;
        held_ = 0;
        return {};
    }
    // From here on through the cache. A block the device took only part of is cut off first
    // (the file is then length_ long again) and written whole, so every byte lands in order.
    static_cast<void>(direct_.close());
    if (auto t = out_.truncate(length_); !t) return t;
    return write_cached(held_);
}

Result<void, IoError> UncachedAppender::write_cached(std::size_t len) {
    if (auto w = out_.write_all(block_.get(), len); !w) return w;
    length_ += len;
    held_ = 0;
    return {};
}

Result<void, IoError> UncachedAppender::finish() {
    if (held_ == 0) return {};
    return write_cached(held_);
}

}  // namespace velmora
