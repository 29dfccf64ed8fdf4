// Chunk assembly: the blocking copy job and the asynchronous side that runs it and publishes
// its counts as Assembling snapshots.
#include "downloader/assemble/assemble.hpp"

#include "downloader/paths.hpp"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

}  // namespace

Result<void, IoError> assemble_parts(const std::filesystem::path& target,
                                     const std::vector<std::filesystem::path>& parts,
                                     const std::vector<std::uint64_t>& chunk_sizes,
                                     const std::filesystem::path& output,
                                     const CancellationToken& token, const CountSink& combined_counts) {
    if (chunk_sizes.size() != parts.size()) {
        return fail(IoError::other("assembly plan has " + std::to_string(parts.size()) + " part files but " +
                                   std::to_string(chunk_sizes.size()) + " chunk sizes"));
    }
    auto target_file = File::create_truncate(target);
    if (!target_file) return fail(std::move(target_file.error()));

    FileCopier copier(ASSEMBLY_BUFFER_SIZE);
    std::uint64_t combined = 0;
    std::uint64_t next_report = ASSEMBLY_REPORT_STEP;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (token.is_cancelled()) return fail(IoError::cancelled());
        auto part = File::open_read(parts[i]);
        if (!part) return fail(std::move(part.error()));
        part->advise_sequential();
        // Only the chunk's own length is taken: a part file left longer by another plan must
        // not shift every later byte of the output.
        std::uint64_t remaining = chunk_sizes[i];
        while (remaining > 0) {
            if (token.is_cancelled()) return fail(IoError::cancelled());
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, ASSEMBLY_BUFFER_SIZE));
            auto n = copier.step(*part, *target_file, want);
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) break;
            remaining -= *n;
            combined = saturating_add(combined, *n);
            if (combined >= next_report) {
                combined_counts(combined);
                next_report = saturating_add(combined, ASSEMBLY_REPORT_STEP);
            }
        }
        if (remaining > 0) {
            // A short part would give a file of the wrong length; fail instead, keeping the
            // parts so the next attempt fetches what is missing.
            return fail(IoError::other("part file " + parts[i].filename().string() + " holds " +
                                       std::to_string(chunk_sizes[i] - remaining) + " of its " +
                                       std::to_string(chunk_sizes[i]) + " bytes"));
        }
    }
    if (auto c = target_file->close(); !c) return fail(std::move(c.error()));

    if (auto r = rename_replace(target, output); !r) {
        if (r.error().kind != IoError::Kind::CrossDevice) return fail(std::move(r.error()));
        if (auto c = copy_file_replace(target, output); !c) return fail(std::move(c.error()));
        remove_quietly(target);
    }
    for (const auto& p : parts) remove_quietly(p);
    combined_counts(combined);
    return {};
}

namespace {

ProgressSnapshot assembling_snapshot(std::uint64_t done, std::uint64_t total) {
    ProgressSnapshot s;
    s.status = DownloadStatus{DownloadStatus::Tag::Assembling};
    s.bytes_done = std::min(done, total);
    s.bytes_total = total;
    return s;
}

}  // namespace

boost::asio::awaitable<Result<void, DownloadError>> run_assembly(
    RuntimeHandle rt, std::filesystem::path temp_path, std::vector<std::filesystem::path> parts,
    std::vector<std::uint64_t> chunk_sizes, std::filesystem::path final_path,
    CancellationToken job_token, ProgressPublisher progress) {
    // The total shown: what the parts hold now, each counted up to its chunk's length.
    std::uint64_t total = 0;
    {
        // Measured on the blocking pool like every other file operation of the engine.
        // Named, not a temporary inside the co_await (HACKING.md, coroutine rule 1).
        auto measure = [parts] { return measure_parts(parts); };
        auto measured = co_await spawn_blocking(rt.blocking, std::move(measure));
        if (!measured) {
            co_return fail(DownloadError::assembly_failed("assembly thread panicked: " + measured.error()));
        }
        const auto& lengths = measured.value();
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            const auto l = i < chunk_sizes.size() ? std::min(lengths[i], chunk_sizes[i]) : lengths[i];
            total = saturating_add(total, l);
        }
    }

    auto job = [temp_path, parts, chunk_sizes, final_path, token = job_token](const CountSink& combined) {
        return assemble_parts(temp_path, parts, chunk_sizes, final_path, token, combined);
    };
    auto publish_count = [&progress, total](std::uint64_t n) { progress.publish(assembling_snapshot(n, total)); };
    auto outcome = co_await spawn_blocking_reporting(rt.blocking, std::move(job), std::move(publish_count));
    if (!outcome) co_return fail(DownloadError::assembly_failed("assembly thread panicked: " + outcome.error()));
    auto& r = outcome.value();
    if (!r) {
        if (r.error().is_interrupted()) co_return fail(DownloadError::cancelled());
        co_return fail(DownloadError::assembly_failed(r.error().text));
    }
    progress.publish(assembling_snapshot(total, total));
    co_return Result<void, DownloadError>{};
}

}  // namespace velmora
