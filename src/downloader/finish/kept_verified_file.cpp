// The notes of verified combined files kept under their temporary names, and the final rename's
// retries.
#include "downloader/finish/kept_verified_file.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "common/ascii.hpp"

namespace velmora {

namespace {

struct Note {
    std::uintmax_t length = 0;
    std::filesystem::file_time_type written;
    std::optional<std::string> digest;  // the expected text, lower case
};

// Jobs for different files may finish at the same time: one lock for the few notes.
struct Notes {
    std::mutex mutex;
    std::map<std::filesystem::path, Note> by_path;
};

Notes& notes() {
    static Notes n;
    return n;
}

std::optional<std::string> digest_key(const std::optional<DigestCheck>& digest) {
    if (!digest) return std::nullopt;
    return std::string(digest->algorithm_name()) + ":" + ascii_lower(digest->expected);
}

std::optional<Note> note_of(const std::filesystem::path& p, const std::optional<DigestCheck>& digest) {
    std::error_code ec;
    const auto length = std::filesystem::file_size(p, ec);
    if (ec) return std::nullopt;
    const auto written = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return Note{length, written, digest_key(digest)};
}

}  // namespace

void note_kept_verified(const std::filesystem::path& assembling, const std::optional<DigestCheck>& digest) {
    auto note = note_of(assembling, digest);
    std::lock_guard lock(notes().mutex);
    if (note) {
        notes().by_path[assembling] = std::move(*note);
    } else {
        notes().by_path.erase(assembling);
    }
}

bool is_kept_verified(const std::filesystem::path& assembling, const std::optional<DigestCheck>& digest) {
    const auto now = note_of(assembling, digest);
    std::lock_guard lock(notes().mutex);
    const auto it = notes().by_path.find(assembling);
    if (it == notes().by_path.end()) return false;
    const Note& noted = it->second;
    if (now && now->length == noted.length && now->written == noted.written && now->digest == noted.digest) {
        return true;
    }
    notes().by_path.erase(it);
    return false;
}

void forget_kept_verified(const std::filesystem::path& assembling) {
    std::lock_guard lock(notes().mutex);
    notes().by_path.erase(assembling);
}

Result<void, IoError> rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const CancellationToken& token) {
    for (int attempt = 1;; ++attempt) {
        auto r = rename_replace(from, to);
        if (r || attempt >= FINAL_RENAME_TRIES) return r;
        if (token.is_cancelled()) return fail(IoError::cancelled());
        std::this_thread::sleep_for(FINAL_RENAME_PAUSE);
    }
}

}  // namespace velmora
