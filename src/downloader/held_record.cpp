// Taking the record's lock and reading it back through the same handle (on Windows a locked
// file cannot be read through another one).
#include "downloader/held_record.hpp"

#include <array>
#include <cstddef>

namespace velmora {

namespace {

// A record is three or four short lines; anything longer is not one of ours.
constexpr std::size_t RECORD_READ_LIMIT = 65536;

}  // namespace

std::string already_downloading_message(std::string_view target) {
    return "Another copy of the program is already downloading " + std::string(target) + " into this folder";
}

Result<void, IoError> HeldRecord::store(std::optional<ResumeRecord> record) {
    const std::string text = record ? resume_record_text(*record) : std::string();
    if (auto w = file.rewrite(text); !w) return w;
    if (auto s = file.sync(); !s) return s;
    current = std::move(record);
    return {};
}

Result<HeldRecord, DownloadError> hold_resume_record(const std::filesystem::path& path, std::string_view target) {
    auto opened = File::open_or_create(path);
    if (!opened) return fail(DownloadError::io(std::move(opened.error().text)));
    HeldRecord held{path, std::move(opened.value()), std::nullopt};
    if (auto locked = held.file.try_lock_exclusive(); !locked) {
        if (locked.error().kind == IoError::Kind::Locked) {
            return fail(DownloadError::final_other(already_downloading_message(target)));
        }
        return fail(DownloadError::io(std::move(locked.error().text)));
    }
    std::string text;
    std::array<std::byte, 4096> buf{};
    while (text.size() < RECORD_READ_LIMIT) {
        auto n = held.file.read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        text.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    held.current = parse_resume_record(text);
    return held;
}

}  // namespace velmora
