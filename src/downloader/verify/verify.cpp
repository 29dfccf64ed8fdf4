// Hash verification: the blocking hashing job and the comparison with the catalogue's digest.
#include "downloader/verify/verify.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/ascii.hpp"
#include "digest/file_hashing.hpp"
#include "digest/hasher.hpp"
#include "downloader/verify/digest_check.hpp"

namespace velmora {

namespace {

// The full size as done and total: verification's progress travels as the percentage in `speed`.
ProgressSnapshot verifying_snapshot(std::uint64_t percent, std::uint64_t total) {
    ProgressSnapshot s;
    s.status = DownloadStatus{DownloadStatus::Tag::Verifying};
    s.bytes_done = total;
    s.bytes_total = total;
    s.speed = static_cast<double>(percent);
    return s;
}

}  // namespace

Result<std::string, IoError> hash_file(const std::filesystem::path& path, const CancellationToken& token,
                                       DigestAlgorithm algorithm, const PercentSink& percent_sink) {
    // The length serves only the percentages, yet failing to get it ends the job before the file
    // is opened.
    auto size = file_length(path);
    if (!size) return fail(std::move(size.error()));
    auto file = File::open_read(path);
    if (!file) return fail(std::move(file.error()));
    file->advise_sequential();

    auto hasher = make_hasher(algorithm);
    if (!hasher) return fail(IoError::other("digest algorithm unavailable"));
    std::vector<std::byte> buffer(HASH_BUFFER_SIZE);
    // hash_file_blocks takes a list of hashers, here a list of one; the pointer is borrowed and
    // hasher keeps ownership, as it is needed again for finish_hex.
    Hasher* const hashers[] = {hasher.get()};
    // Starting at 0 means the first report comes at 5 percent or later, never at 0.
    std::uint64_t last_reported = 0;
    HashReadOptions how;
    how.stop_requested = [&token] { return token.is_cancelled(); };
    how.hashed = [&](std::uint64_t hashed) {
        // An empty file would otherwise cause a division by zero below.
        if (*size == 0) return;
        // Multiplying first is exact to the whole percent: 333 of 1000 bytes gives 33. For sizes
        // where the product could exceed 64 bits, the size is divided by 100 instead.
        const std::uint64_t percent = *size <= UINT64_MAX / 100 ? hashed * 100 / *size : hashed / (*size / 100);
        // The step counts from the last reported value, not from multiples of five: after 7 the
        // next report comes at 12 or above. After 97 nothing more is sent, so a receiver cannot
        // count on seeing 100.
        if (percent >= last_reported + VERIFY_REPORT_STEP) {
            percent_sink(percent);
            last_reported = percent;
        }
    };
    // Errors pass through unchanged, so that run_verification can still tell an interruption from
    // a read failure.
    if (auto r = hash_file_blocks(*file, buffer, hashers, how); !r) return fail(std::move(r.error()));
    auto digest = hasher->finish_hex();
    if (!digest) return fail(IoError::other("hashing failed: " + digest.error()));
    return std::move(digest.value());
}

boost::asio::awaitable<Result<void, DownloadError>> run_verification(RuntimeHandle rt, std::filesystem::path final_path,
                                                                     const Velmora580Download& record,
                                                                     std::uint64_t total, CancellationToken job_token,
                                                                     ProgressPublisher progress) {
    // The check owns its copy of the digest text and is used again after the suspension below; the
    // record itself is not read past this line.
    const std::optional<DigestCheck> check = digest_check_for(record);
    if (!check) co_return Result<void, DownloadError>{};  // nothing published to compare with

    // Named, not a temporary inside the co_await (HACKING.md, coroutine rule 1). The percentages
    // are published from the hashing thread, like every report of blocking work.
    auto job = [path = std::move(final_path), token = std::move(job_token), algorithm = check->algorithm,
                progress = std::move(progress), total] {
        // The sink refers to the publisher held by the job itself, which outlives it because
        // hash_file returns before the job does.
        const PercentSink publish_percent = [&progress, total](std::uint64_t percent) {
            progress.publish(verifying_snapshot(percent, total));
        };
        return hash_file(path, token, algorithm, publish_percent);
    };
    auto outcome = co_await spawn_blocking(rt.blocking, std::move(job));
    // Two layers of failure are unpacked: the outer one is the job breaking down on its thread,
    // the inner one an error that hash_file returned.
    if (!outcome) co_return fail(DownloadError::other("hash verification thread panicked: " + outcome.error()));
    auto& digest = outcome.value();
    if (!digest) {
        // Interruption is sorted out before the general case, or a cancelled job would be reported
        // as an Io failure.
        if (digest.error().is_interrupted()) co_return fail(DownloadError::cancelled());
        co_return fail(DownloadError::io(std::move(digest.error().text)));
    }
    if (check->matches(digest.value())) co_return Result<void, DownloadError>{};
    co_return fail(DownloadError::hash_mismatch(ascii_upper(check->expected), ascii_upper(digest.value())));
}

}  // namespace velmora
