// Noting a verified combined file kept under its temporary name, and the final rename's retries.
#include "downloader/finish/kept_verified_file.hpp"

#include <thread>

#include "common/ascii.hpp"

namespace velmora {

namespace {

std::optional<std::string> digest_key(const std::optional<DigestCheck>& digest) {
    if (!digest) return std::nullopt;
    // Lower-casing lets a digest given once as "AB12" and later as "ab12" yield the same key.
    return std::string(digest->algorithm_name()) + ":" + ascii_lower(digest->expected);
}

}  // namespace

std::optional<KeptVerifiedFile> KeptVerifiedFile::note(const std::filesystem::path& path,
                                                       const std::optional<DigestCheck>& digest) {
    std::error_code ec;
    const auto length = std::filesystem::file_size(path, ec);
    // Checked before the next call, which overwrites ec.
    if (ec) return std::nullopt;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return KeptVerifiedFile{path, length, written, digest_key(digest)};
}

bool KeptVerifiedFile::unchanged(const std::optional<DigestCheck>& check) const {
    // Goes through note() again so both keys are built alike. The contents are not read; a file
    // that has vanished gives nullopt and so false, and two absent digests count as equal.
    const auto now = note(path, check);
    return now && now->length == length && now->written == written && now->digest == digest;
}

Result<void, IoError> rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const CancellationToken& token) {
    for (int attempt = 1;; ++attempt) {
        auto r = rename_replace(from, to);
        // The fourth failure returns here without a pause, so the waits total at most 3 x 250 ms.
        if (r || attempt >= FINAL_RENAME_TRIES) return r;
        // Looked at only after a failed try: a cancel during the pause still lets one more rename
        // run, and its success is returned.
        if (token.is_cancelled()) return fail(IoError::cancelled());
        std::this_thread::sleep_for(FINAL_RENAME_PAUSE);
    }
}

}  // namespace velmora
