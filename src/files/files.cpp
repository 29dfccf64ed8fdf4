// The parts of the file layer built on the platform's File: the copier with its fallback,
// whole-file writes and copies, the tolerant length.
#include "files/files.hpp"

#include <algorithm>
#include <system_error>

namespace velmora {

namespace {
// Bytes moved per step of a whole-file copy.
constexpr std::size_t COPY_STEP = std::size_t{1} << 20;
}  // namespace

Result<std::size_t, IoError> FileCopier::step(File& in, File& out, std::size_t len) {
    if (in_kernel_) {
        auto n = out.copy_from(in, len);
        // An in-kernel copy that moved nothing is not proof of the end of `in` (some file
        // systems stop early): the read below decides.
        if (n && *n > 0) return n;
        if (!n && n.error().kind != IoError::Kind::Unsupported) return n;
        if (!n) in_kernel_ = false;  // nothing moved by the refused call: continue by hand
    }
    if (buffer_.empty()) buffer_.resize(buffer_size_);
    auto n = in.read(buffer_.data(), std::min(len, buffer_.size()));
    if (!n || *n == 0) return n;
    if (auto w = out.write_all(buffer_.data(), *n); !w) return fail(std::move(w.error()));
    return n;
}

std::uint64_t length_or_zero(const std::filesystem::path& p) {
    auto len = file_length(p);
    return len ? *len : 0;
}

Result<void, IoError> write_whole_file(const std::filesystem::path& p, std::string_view bytes) {
    auto out = File::create_truncate(p);
    if (!out) return fail(std::move(out.error()));
    if (auto w = out->write_all(bytes); !w) return w;
    return out->close();
}

Result<void, IoError> copy_file_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto in = File::open_read(from);
    if (!in) return fail(std::move(in.error()));
    auto out = File::create_truncate(to);
    if (!out) return fail(std::move(out.error()));
    FileCopier copier(COPY_STEP);
    for (;;) {
        auto n = copier.step(*in, *out, COPY_STEP);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
    }
    return out->close();
}

}  // namespace velmora
