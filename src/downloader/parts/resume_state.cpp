// The resume record's text both ways, and the rule that decides what an attempt keeps.
#include "downloader/parts/resume_state.hpp"

#include <algorithm>
#include <charconv>

#include "common/ascii.hpp"

namespace velmora {

namespace {

// Converts a resume record to lines of text and back, then weighs one that was read back against a
// new plan and the part lengths found on disk. Parsing takes the lines in the order writing emits
// them, so the two functions must change together. The decision runs its checks in a fixed order,
// and the first that fails returns a start-over result with its reason. Nothing here touches the
// disk or keeps state between calls.
constexpr std::string_view FILE_KEY = "file=";
constexpr std::string_view STATUS_LINE = "status=InProgress";
constexpr std::string_view TOTAL_KEY = "total_bytes=";
constexpr std::string_view VALIDATOR_KEY = "validator=";
constexpr std::string_view MIRROR_KEY = "mirror=";
constexpr std::string_view RANGE_KEY = "range=";

// "<start>-<end>", both decimal.
std::optional<ChunkRange> parse_range(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = parse_decimal_u64(text.substr(0, dash));
    auto end = parse_decimal_u64(text.substr(dash + 1));
    // The end is inclusive, so "7-7" is a valid range of one byte. A reversed pair such as "7-3"
    // must stop here, because size() would wrap around to a huge number.
    if (!start || !end || *end < *start) return std::nullopt;
    return ChunkRange{*start, *end};
}

// The next line without its line feed; nullopt when no complete line is left.
std::optional<std::string_view> take_line(std::string_view& text) {
    const auto lf = text.find('\n');
    // The text is left untouched here, which lets parse_resume_record notice a partial last line.
    if (lf == std::string_view::npos) return std::nullopt;
    auto line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    return line;
}

std::optional<std::string_view> value_of(std::optional<std::string_view> line, std::string_view key) {
    // A missing line and a wrong key give the same result, so callers can pass take_line's result
    // straight in.
    if (!line || !line->starts_with(key)) return std::nullopt;
    return line->substr(key.size());
}

// Part 0 reaches past the first of several chunks (but not past the file) and no other part
// holds a byte.
bool is_one_range(const std::vector<PartOnDisk>& parts, const std::vector<std::uint64_t>& chunk_sizes,
                  std::uint64_t total) {
    // With five chunks of 20 in a total of 100, a part 0 of 60 bytes passes; one of exactly 20 is
    // just a finished first chunk.
    if (chunk_sizes.size() < 2 || parts.empty() || parts[0].length <= chunk_sizes[0] || parts[0].length > total) {
        return false;
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].length > 0) return false;
    }
    return true;
}

}  // namespace

bool ranges_cover_once(const std::vector<ChunkRange>& ranges, std::uint64_t total) {
    const auto first = plan_chunks(total, true);
    if (total == 0 || ranges.size() < first.size()) return false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Only the starts are compared, since a split shortens a range's end: for a total of 100,
        // 0-9 may stand first if 10-19 is listed later.
        if (ranges[i].start != first[i].start) return false;
    }
    // Ranges made by splits come after the first ones, so list order need not be byte order.
    std::vector<ChunkRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::uint64_t next = 0;
    for (const auto& r : sorted) {
        // `next` is the first byte not covered yet; a gap, an overlap or a duplicate makes the
        // start differ from it.
        if (r.start != next || r.end < r.start) return false;
        next = r.end + 1;
    }
    return next == total;
}

std::string resume_record_text(const ResumeRecord& record) {
    std::string text;
    text.append(FILE_KEY).append(record.file).append("\n");
    text.append(STATUS_LINE).append("\n");
    text.append(TOTAL_KEY).append(std::to_string(record.total)).append("\n");
    // Empty optional values get no line, and parsing leaves their fields empty again.
    if (!record.validator.empty()) text.append(VALIDATOR_KEY).append(record.validator).append("\n");
    if (!record.mirror.empty()) text.append(MIRROR_KEY).append(record.mirror).append("\n");
    for (const auto& r : record.ranges) {
        text.append(RANGE_KEY).append(std::to_string(r.start)).append("-").append(std::to_string(r.end)).append("\n");
    }
    return text;
}

std::optional<ResumeRecord> parse_resume_record(std::string_view text) {
    auto file = value_of(take_line(text), FILE_KEY);
    if (!file || file->empty()) return std::nullopt;
    if (auto status = take_line(text); !status || *status != STATUS_LINE) return std::nullopt;
    auto total_text = value_of(take_line(text), TOTAL_KEY);
    if (!total_text) return std::nullopt;
    auto total = parse_decimal_u64(*total_text);
    if (!total) return std::nullopt;
    ResumeRecord record{.file = std::string(*file), .total = *total};
    // From here one line is held in hand: a key that does not match leaves it for the next test,
    // so each optional line may be absent but not out of order.
    auto line = take_line(text);
    if (auto validator = value_of(line, VALIDATOR_KEY)) {
        record.validator = std::string(*validator);
        line = take_line(text);
    }
    if (auto mirror = value_of(line, MIRROR_KEY)) {
        record.mirror = std::string(*mirror);
        line = take_line(text);
    }
    // A bounded loop: every line read shortens the text.
    while (auto range_text = value_of(line, RANGE_KEY)) {
        auto range = parse_range(*range_text);
        if (!range) return std::nullopt;
        record.ranges.push_back(*range);
        line = take_line(text);
    }
    // Anything left over, a partial line included, is not ours.
    if (line || !text.empty()) return std::nullopt;
    return record;
}

ResumeDecision decide_resume(const std::optional<ResumeRecord>& previous, const ResumeRecord& planned,
                             const std::vector<PartOnDisk>& parts, const std::vector<std::uint64_t>& chunk_sizes,
                             PlannedSource source) {
    auto over = [](std::string why) { return ResumeDecision{true, std::move(why), {}}; };
    bool any_part = false;
    // Existence counts, not length: even an empty part file without a record forces a new start.
    for (const auto& p : parts) any_part = any_part || p.exists;
    if (!previous) {
        if (any_part) return over("part files without a resume record");
        return {};
    }
    if (previous->file != planned.file) return over("the record names another file");
    if (previous->total != planned.total) {
        return over("the file was " + std::to_string(previous->total) + " bytes and is now " +
                    std::to_string(planned.total));
    }
    std::vector<std::uint64_t> sizes = chunk_sizes;
    if (!previous->ranges.empty()) {
        if (!ranges_cover_once(previous->ranges, planned.total)) {
            return over("the record's ranges do not cover the file exactly once");
        }
        // A plan of one chunk keeps its own size: the rule for a server without ranges decides.
        if (chunk_sizes.size() > 1) {
            sizes.clear();
            // Record order is part order, so sizes[i] is the limit for part i even after splits.
            for (const auto& r : previous->ranges) sizes.push_back(r.size());
        }
    }
    const bool one_range = is_one_range(parts, sizes, planned.total);
    // Part 0 is skipped for one range because is_one_range has already held it to the total
    // instead of its chunk.
    for (std::size_t i = one_range ? 1 : 0; i < parts.size() && i < sizes.size(); ++i) {
        if (parts[i].length > sizes[i]) return over("a part file is longer than its chunk");
    }
    // This must precede the validator comparison, which would otherwise set two servers'
    // validators against each other.
    if (!previous->mirror.empty() && !source.uri.empty() && previous->mirror != source.uri) {
        if (!source.digest_checks_file) return over("the parts came from another mirror and no digest will check them");
        return {.resume_validator = planned.validator, .one_range = one_range};
    }
    // A validator missing on either side proves no change, so the parts are kept.
    if (!previous->validator.empty() && !planned.validator.empty() && previous->validator != planned.validator) {
        return over("the file on the server has changed");
    }
    return {.resume_validator = previous->validator, .one_range = one_range};
}

}  // namespace velmora
