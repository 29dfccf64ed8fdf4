// Taking the record's lock and reading it back through the same handle (on Windows a locked
// file cannot be read through another one); replacing it atomically without letting go of the lock.
#include "downloader/parts/held_record.hpp"

#include <array>
#include <cstddef>

namespace velmora {

namespace {

// A record is three or four short lines; anything longer is not one of ours.
constexpr std::size_t RECORD_READ_LIMIT = 65536;
// Opening and locking again when a job that held the record replaced it in between (the lock
// then sits on the file that was renamed over the old one). A job that keeps winning that race
// this often is alive: it holds the record.
constexpr int LOCK_ROUNDS = 8;

std::string read_record_text(File& file) {
    std::string text;
    std::array<std::byte, 4096> buf{};
    while (text.size() < RECORD_READ_LIMIT) {
        auto n = file.read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        text.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return text;
}

// The new content in its own locked, synced file, ready to be renamed over the record.
Result<File, IoError> write_locked_temp(const std::filesystem::path& temp, std::string_view text) {
    auto opened = File::open_or_create(temp);
    if (!opened) return opened;
    File next = std::move(opened.value());
    if (auto l = next.try_lock_exclusive(); !l) return fail(std::move(l.error()));
    if (auto w = next.rewrite(text); !w) return fail(std::move(w.error()));
    if (auto s = next.sync(); !s) return fail(std::move(s.error()));
    return next;
}

}  // namespace

std::string already_downloading_message(std::string_view target) {
    return "Another copy of the program is already downloading " + std::string(target) + " into this folder";
}

std::filesystem::path record_temp_path(const std::filesystem::path& record) {
    auto temp = record;
    temp += ".new";
    return temp;
}

Result<void, IoError> HeldRecord::store(std::optional<ResumeRecord> record) {
    // Already on disk (read back or stored and synced): nothing to write. A retried attempt on a
    // full disk so still reaches its free-space check, where a new file could not be created.
    if (record == current) return {};
    const std::string text = record ? resume_record_text(*record) : std::string();
    const auto temp = record_temp_path(path);
    auto next = write_locked_temp(temp, text);
    if (!next) {
        remove_quietly(temp);
        return fail(std::move(next.error()));
    }
    if (rename_replace_held(temp, path)) {
        file = std::move(next.value());  // the replaced file's handle closes with `next`
        current = std::move(record);
        // The rename is durable before anything is fetched on the strength of the new record.
        return sync_directory(path.parent_path());
    }
    static_cast<void>(next->close());  // closed before its name goes
    remove_quietly(temp);
    if (auto w = file.rewrite(text); !w) return w;
    if (auto s = file.sync(); !s) return s;
    current = std::move(record);
    return {};
}

Result<HeldRecord, DownloadError> hold_resume_record(const std::filesystem::path& path, std::string_view target) {
    for (int round = 0; round < LOCK_ROUNDS; ++round) {
        auto opened = File::open_or_create(path);
        if (!opened) return fail(DownloadError::io(std::move(opened.error().text)));
        HeldRecord held{path, std::move(opened.value()), std::nullopt, std::nullopt};
        if (auto locked = held.file.try_lock_exclusive(); !locked) {
            if (locked.error().kind == IoError::Kind::Locked) {
                return fail(DownloadError::final_other(already_downloading_message(target)));
            }
            return fail(DownloadError::io(std::move(locked.error().text)));
        }
        auto here = held.file.is_at(path);
        if (!here) return fail(DownloadError::io(std::move(here.error().text)));
        if (!*here) continue;                    // replaced while we locked it: the lock holds nothing
        remove_quietly(record_temp_path(path));  // what a crash left between write and rename
        held.current = parse_resume_record(read_record_text(held.file));
        return held;
    }
    return fail(DownloadError::final_other(already_downloading_message(target)));
}

}  // namespace velmora
