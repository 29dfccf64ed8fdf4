// Before a transfer: what the save directory may keep of earlier attempts and runs. Recovers
// an interrupted combine, starts over when the part files cannot be trusted, removes parts of
// another plan, writes the new resume record and checks the free space. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "downloader/parts/held_record.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/plan/chunk_plan.hpp"
#include "errors/download_error.hpp"

namespace velmora {

struct PartsPlan {
    DownloadLayout layout{};
    std::uint64_t total = 0;
    std::vector<std::uint64_t> chunk_sizes{};
    // The plan's ranges, one per entry of chunk_sizes; empty: they follow each other from byte 0.
    std::vector<ChunkRange> chunks{};
    std::string validator{};  // the probe's; empty when the server named none
    // Non-empty when no server answer settled the total and range support (the probe's
    // requests failed and the plan rests on a guess): why, as the probe saw it.
    std::string unanswered{};
    // The mirror the bytes come from (empty: not known), whether the record notes it (a job
    // with several), and whether a digest will check the combined file: parts from another
    // mirror are kept only then.
    std::string source_uri{};
    bool note_mirror = false;
    bool digest_checks_file = false;
};

struct PreparedParts {
    std::vector<std::uint64_t> lengths;  // bytes on disk per range the attempt goes on with
    // The ranges of the record that was kept, when it lists more than the plan's: the attempt goes
    // on with those (part i holds range i). Empty: the plan's own chunks.
    std::vector<ChunkRange> ranges;
    // The parts on disk are one range from byte 0 (a plan made while the server served no
    // ranges) that reaches past the plan's first chunk: the attempt goes on with that one range,
    // from where it stands, instead of fetching those bytes again.
    bool one_range = false;
    std::string resume_validator;   // for If-Range on resumed requests; empty: none
    std::string start_over_reason;  // why earlier bytes were dropped; empty when kept
};

// Why an attempt that kept the parts of a range plan stopped before fetching anything.
inline constexpr const char* RANGES_WITHHELD_MESSAGE =
    "the server did not offer byte ranges this time; the parts on disk are kept for the next try";

// "Not enough free space in <dir>: <need> bytes needed, <free> free"
std::string free_space_message(const std::filesystem::path& dir, std::uint64_t need, std::uint64_t available);

// Errors: Io (the record cannot be written, a part file cannot be measured), Network
// (plan.unanswered) when the plan is a guess and a record with part files is there: bytes on disk
// are never dropped because a request failed, the attempt is retried instead; Network
// (RANGES_WITHHELD_MESSAGE) the first time a server that served ranges for the parts on disk
// answers without them: one odd answer (a proxy in the way) does not cost those parts, the next
// attempt asks again, and only a second such answer in a row (record.rangeless_answers) plans
// one chunk and drops them; final_other(free_space_message) when the folder's volume cannot hold
// the rest of the download plus the combined copy.
Result<PreparedParts, DownloadError> prepare_part_files(const PartsPlan& plan, HeldRecord& record);

// How many part indexes to look at from 0: at least `known`, and on past the last part file on
// disk (a split makes up to MAX_CONNECTIONS - 1 parts at once, so a gap is shorter than that).
std::uint64_t part_indexes_on_disk(const DownloadLayout& layout, std::uint64_t known);

// Deletes every part file (those of the record and any found on disk) and the combined file, and empties the record:
// the next attempt starts from nothing.
void discard_download(const DownloadLayout& layout, HeldRecord& record);

}  // namespace velmora
