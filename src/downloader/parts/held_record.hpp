// The job's hold on its resume record: opened and locked once for the job's whole life, so a
// second job on the same file in the same folder fails at once instead of mixing part files.
// Blocking functions: call them off the runtime's worker threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "downloader/finish/kept_verified_file.hpp"
#include "downloader/parts/resume_state.hpp"
#include "errors/download_error.hpp"
#include "files/files.hpp"

namespace velmora {

// The failure of a second job on the same file (not retried).
std::string already_downloading_message(std::string_view target);

struct HeldRecord {
    std::filesystem::path path;
    File file;  // open and locked; every attempt rewrites the record through it
    // What the record holds now: read once when the hold starts, then what this job wrote.
    std::optional<ResumeRecord> current;
    // A combined file this job checked but could not give the final name: the next attempt
    // only retries that rename (kept_verified_file.hpp).
    std::optional<KeptVerifiedFile> kept;
    // Attempts in a row whose server offered no ranges while a range plan's parts were on disk.
    unsigned rangeless_answers = 0;

    // Replaces the record's content (and `current`); nullopt empties it, so the next attempt
    // trusts no part file. The new content goes to record_temp_path(path), locked, synced and
    // renamed over the record, so that a crash or power cut leaves the old record or the new
    // one, never an empty or half-written one; `file` then becomes the renamed file, whose lock
    // went with it. Where the rename is refused, the record is rewritten in place. Content equal
    // to `current` is not written again.
    Result<void, IoError> store(std::optional<ResumeRecord> record);
};

// Where store() writes the next content before renaming it over the record.
std::filesystem::path record_temp_path(const std::filesystem::path& record);

// Opens (creating when missing) and locks the record at `path`, and reads back what it holds; a
// temporary file that a crash left behind is removed. Fails with
// final_other(already_downloading_message) when another job holds it, Io otherwise.
Result<HeldRecord, DownloadError> hold_resume_record(const std::filesystem::path& path, std::string_view target);

}  // namespace velmora
