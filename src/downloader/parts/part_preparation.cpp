// The prepare phase's steps, in order: recover the combined file, measure, decide, clean up,
// record, free space.
#include "downloader/parts/part_preparation.hpp"

#include <algorithm>

#include "downloader/parts/paths.hpp"
#include "downloader/parts/resume_state.hpp"
#include "downloader/plan/range_split.hpp"
#include "files/files.hpp"

namespace velmora {

namespace {

// A combine that was interrupted left part0 renamed to the combined name: when it belongs to
// this plan, its first chunk's bytes go back to part0 (the later parts are still there). Fails
// when either file cannot be measured: then nothing is touched.
Result<void, IoError> recover_combined(const PartsPlan& plan, const std::optional<ResumeRecord>& previous) {
    const auto combined = plan.layout.assembling;
    const auto length = length_if_present(combined);
    if (!length) return fail(length.error());
    if (!*length) return {};
    const auto part0 = plan.layout.part(0);
    const auto part0_length = length_if_present(part0);
    if (!part0_length) return fail(part0_length.error());
    const bool same_plan =
        previous && previous->file == plan.layout.target && previous->total == plan.total && !plan.chunk_sizes.empty();
    if (part0_length->has_value() || !same_plan) {
        remove_quietly(combined);
        return {};
    }
    // Part 0 holds the record's first range, which a split may have cut short of the plan's.
    const std::uint64_t first = previous->ranges.empty() ? plan.chunk_sizes.front() : previous->ranges.front().size();
    const std::uint64_t keep = std::min(**length, first);
    auto f = File::open_or_create(combined);
    if (!f || !f->truncate(keep) || !f->sync() || !rename_replace(combined, part0)) remove_quietly(combined);
    return {};
}

// A part that cannot be measured (other than by being absent) fails the attempt: taken for
// empty, it would be truncated and fetched again.
Result<std::vector<PartOnDisk>, IoError> measure_all_parts(const PartsPlan& plan,
                                                           const std::optional<ResumeRecord>& previous) {
    const std::uint64_t known =
        std::max<std::uint64_t>({MAX_PART_FILES, plan.chunk_sizes.size(), previous ? previous->ranges.size() : 0});
    const std::uint64_t count = known;
    std::vector<PartOnDisk> parts;
    for (const auto& p : plan.layout.parts(count)) {
        auto length = length_if_present(p);
        if (!length) return fail(std::move(length.error()));
        parts.push_back(*length ? PartOnDisk{true, **length} : PartOnDisk{});
    }
    return parts;
}

// True when a plan that rests on a guess would put earlier bytes at risk: a record and a part
// (or the combined file) are there.
Result<bool, IoError> guess_risks_parts(const PartsPlan& plan, const std::optional<ResumeRecord>& previous) {
    if (!previous) return false;
    auto parts = measure_all_parts(plan, previous);
    if (!parts) return fail(std::move(parts.error()));
    for (const auto& p : *parts) {
        if (p.exists) return true;
    }
    auto combined = length_if_present(plan.layout.assembling);
    if (!combined) return fail(std::move(combined.error()));
    return combined->has_value();
}

// Parts after the first hold bytes: they were fetched by a plan of several ranges.
bool range_parts(const std::vector<PartOnDisk>& parts) {
    return std::any_of(parts.begin() + std::min<std::ptrdiff_t>(1, std::ssize(parts)), parts.end(),
                       [](const PartOnDisk& p) { return p.length > 0; });
}

void remove_parts_from(const PartsPlan& plan, std::uint64_t first, std::vector<PartOnDisk>& parts) {
    for (std::uint64_t i = first; i < parts.size(); ++i) {
        if (parts[i].exists) remove_quietly(plan.layout.part(i));
        parts[i] = PartOnDisk{};
    }
}

// The ranges the attempt goes on with: a kept record's own when it lists them and the plan has
// several, the plan's otherwise.
std::vector<ChunkRange> attempt_ranges(const PartsPlan& plan, const std::optional<ResumeRecord>& previous,
                                       const ResumeDecision& decision) {
    if (decision.one_range) return {ChunkRange{0, plan.total - 1}};
    if (!decision.start_over && previous && !previous->ranges.empty() && plan.chunk_sizes.size() > 1) {
        return previous->ranges;
    }
    if (!plan.chunks.empty()) return plan.chunks;
    std::vector<ChunkRange> out;
    std::uint64_t at = 0;
    for (auto size : plan.chunk_sizes) {
        out.push_back({at, at + size - 1});
        at += size;
    }
    return out;
}

}  // namespace

std::uint64_t part_indexes_on_disk(const DownloadLayout& layout, std::uint64_t known) {
    std::uint64_t count = known;
    for (std::uint64_t i = known; i < count + MAX_CONNECTIONS; ++i) {
        if (std::filesystem::exists(layout.part(i))) count = i + 1;
    }
    return count;
}

std::string free_space_message(const std::filesystem::path& dir, std::uint64_t need, std::uint64_t available) {
    return "Not enough free space in " + dir.string() + ": " + std::to_string(need) + " bytes needed, " +
           std::to_string(available) + " free";
}

Result<PreparedParts, DownloadError> prepare_part_files(const PartsPlan& plan, HeldRecord& record) {
    const std::optional<ResumeRecord> previous = record.current;
    if (!plan.unanswered.empty()) {
        auto risk = guess_risks_parts(plan, previous);
        if (!risk) return fail(DownloadError::io(std::move(risk.error().text)));
        if (*risk) return fail(DownloadError::network(plan.unanswered));
    }
    if (auto r = recover_combined(plan, previous); !r) return fail(DownloadError::io(std::move(r.error().text)));
    auto measured = measure_all_parts(plan, previous);
    if (!measured) return fail(DownloadError::io(std::move(measured.error().text)));
    std::vector<PartOnDisk> parts = std::move(measured.value());
    const ResumeRecord planned{.file = plan.layout.target,
                               .total = plan.total,
                               .validator = plan.validator,
                               .mirror = plan.note_mirror ? plan.source_uri : ""};
    const ResumeDecision decision =
        decide_resume(previous, planned, parts, plan.chunk_sizes, {plan.source_uri, plan.digest_checks_file});

    PreparedParts out;
    if (!decision.start_over && plan.chunk_sizes.size() == 1 && !decision.one_range && range_parts(parts)) {
        if (++record.rangeless_answers < 2) return fail(DownloadError::network(RANGES_WITHHELD_MESSAGE));
    } else if (plan.chunk_sizes.size() > 1) {
        record.rangeless_answers = 0;
    }
    out.one_range = decision.one_range;
    if (decision.start_over) {
        remove_parts_from(plan, 0, parts);
        // Split ranges of a record that is not joined leave parts past the ones measured.
        for (auto i = parts.size(), n = part_indexes_on_disk(plan.layout, parts.size()); i < n; ++i) {
            remove_quietly(plan.layout.part(i));
        }
        remove_quietly(plan.layout.assembling);
        out.start_over_reason = decision.reason;
    }
    const std::vector<ChunkRange> ranges = attempt_ranges(plan, previous, decision);
    // Another plan's, never orphaned.
    if (!decision.start_over) remove_parts_from(plan, ranges.size(), parts);
    ResumeRecord next = planned;
    // A record of the five first ranges as they are planned needs no range lines (and reads back
    // in older builds); split ranges are listed.
    if (ranges.size() > 1 && ranges != plan_chunks(plan.total, true)) next.ranges = ranges;
    if (next.validator.empty() && !decision.start_over) next.validator = decision.resume_validator;
    if (auto w = record.store(next); !w) return fail(DownloadError::io(std::move(w.error().text)));
    // Bytes kept from before carry the validator they came with; fresh ones the probe's, and so
    // do kept ones from a record that named none (nothing better is known of them).
    const bool kept_any = std::any_of(parts.begin(), parts.end(), [](const PartOnDisk& p) { return p.length > 0; });
    out.resume_validator = kept_any && !decision.resume_validator.empty() ? decision.resume_validator : next.validator;

    std::vector<std::uint64_t> sizes;
    for (const auto& r : ranges) sizes.push_back(r.size());
    if (ranges.size() > plan.chunk_sizes.size()) out.ranges = ranges;
    std::uint64_t on_disk = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        out.lengths.push_back(std::min(parts[i].length, sizes[i]));
        on_disk += out.lengths.back();
    }
    // The rest of the transfer, plus the combined copy of chunks 1.. (chunk 0 is renamed, not copied).
    const std::uint64_t first_chunk = sizes.empty() ? 0 : sizes.front();
    const std::uint64_t need = (plan.total - std::min(on_disk, plan.total)) + (plan.total - first_chunk);
    if (auto available = available_space(plan.layout.save_dir); available && *available < need) {
        return fail(DownloadError::final_other(free_space_message(plan.layout.save_dir, need, *available)));
    }
    return out;
}

void discard_download(const DownloadLayout& layout, HeldRecord& record) {
    const std::uint64_t known =
        std::max<std::uint64_t>(MAX_PART_FILES, record.current ? record.current->ranges.size() : 0);
    for (const auto& p : layout.parts(part_indexes_on_disk(layout, known))) remove_quietly(p);
    remove_quietly(layout.assembling);
    static_cast<void>(record.store(std::nullopt));  // a failure leaves parts absent: still a fresh start
}

}  // namespace velmora
