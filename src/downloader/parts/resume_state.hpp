// What a new attempt may keep of the files an earlier attempt or run left in the save directory:
// the resume record read back and compared with the new plan and the part files on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/plan/chunk_plan.hpp"

namespace velmora {

// The most part files any plan uses; indexes up to this are looked at when starting over.
inline constexpr std::uint64_t MAX_PART_FILES = 5;

// The record's content. Three lines always ("file=", "status=InProgress", "total_bytes="); the
// server's validator (ETag, else Last-Modified) follows as a fourth line when there is one, and
// the mirror the parts come from, for a job with more than one; then, for a plan of several
// ranges, one "range=<start>-<end>" line per range in part order (part i holds range i from its
// first byte): the five first ranges, then those that splits made. A record without range lines
// is one of the five-range plan (or of one chunk), so a record from an older build still reads back.
struct ResumeRecord {
    std::string file{};
    std::uint64_t total = 0;
    std::string validator{};           // empty: the server named none
    std::string mirror{};              // the mirror's URI; empty: the job had one (or an older build wrote it)
    std::vector<ChunkRange> ranges{};  // empty: the plan's own chunks
    bool operator==(const ResumeRecord&) const = default;
};

// The ranges of a record are usable: at least the first plan's five, those five starting where
// its chunks start, and all of them together covering 0 .. total-1 exactly once.
bool ranges_cover_once(const std::vector<ChunkRange>& ranges, std::uint64_t total);

std::string resume_record_text(const ResumeRecord& record);

// nullopt for anything that is not a record this program wrote (missing lines, bad numbers,
// unknown keys, a status other than InProgress).
std::optional<ResumeRecord> parse_resume_record(std::string_view text);

// One part file as found on disk.
struct PartOnDisk {
    bool exists = false;
    std::uint64_t length = 0;
};

// Where the new plan's bytes come from, for parts that may have come from another mirror.
struct PlannedSource {
    std::string_view uri;             // the mirror in use; empty: not known, no mirror rule
    bool digest_checks_file = false;  // a digest will check the combined file
};

struct ResumeDecision {
    bool start_over = false;
    std::string reason{};  // why the earlier bytes cannot be trusted; empty when they are kept
    // The validator resumed requests must send in If-Range: the one the kept bytes came from.
    std::string resume_validator{};
    // The kept bytes are one range from byte 0, longer than the new plan's first chunk, with
    // nothing in the other parts (a plan of one chunk left them): they stay one range.
    bool one_range = false;
};

// Decides whether the parts on disk belong to `planned`. A previous record listing ranges that
// are not ranges_cover_once is never joined: its parts start over; one whose ranges are usable
// puts its ranges in place of `chunk_sizes` for the rules below. `parts` holds every index from 0 up to
// MAX_PART_FILES - 1 (or more), `chunk_sizes` the new plan's chunks. The earlier bytes are kept
// only when the record names the same file and total, no part is longer than its chunk (but for a
// part 0 that alone holds bytes and is no longer than the file: one_range), and the
// server's validator, when both sides have one, is unchanged; parts without a record are never
// trusted. Parts the record says came from another mirror than `source.uri` are kept only when a
// digest will check the combined file (and the total is the same): then the new mirror's
// validator goes with them, as two servers' validators say nothing about each other.
ResumeDecision decide_resume(const std::optional<ResumeRecord>& previous, const ResumeRecord& planned,
                             const std::vector<PartOnDisk>& parts, const std::vector<std::uint64_t>& chunk_sizes,
                             PlannedSource source = {});

}  // namespace velmora
