// Chunk assembly: the blocking copy job and the asynchronous side that waits for it and
// publishes Assembling snapshots.
#include "downloader/assemble/assemble.hpp"

#include "downloader/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

}  // namespace

Result<void, IoError> assemble_parts(const std::filesystem::path& target,
                                     const std::vector<std::filesystem::path>& parts,
                                     const std::vector<std::uint64_t>& chunk_sizes,
                                     const std::filesystem::path& output,
                                     const CancellationToken& token, const AssemblyCountSink& counts) {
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
                counts(combined);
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
    counts(combined);
    return {};
}

namespace {

// What the blocking job tells the waiting side: counts in order, then its outcome. A wake
// signal (capacity one, never waited on by the sender) tells the waiting side to look.
struct AssemblyEvents {
    explicit AssemblyEvents(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}

    void push_count(std::uint64_t n) {
        {
            std::lock_guard lock(mutex);
            counts.push_back(n);
        }
        notify();
    }
    void finish(Result<Result<void, IoError>, std::string> r) {
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(r));
        }
        notify();
    }
    void notify() { (void)wake.try_send(boost::system::error_code{}); }

    std::mutex mutex;
    std::deque<std::uint64_t> counts;
    std::optional<Result<Result<void, IoError>, std::string>> outcome;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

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
    CancellationToken job_token, ProgressSender progress, RepaintHook repaint) {
    namespace asio = boost::asio;
    // The total shown: what the parts hold now, each counted up to its chunk's length.
    std::uint64_t total = 0;
    {
        // Measured on the blocking pool like every other file operation of the engine.
        // Named, not a temporary inside the co_await: g++ 12 mishandles temporaries with
        // destructors there.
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

    auto events = std::make_shared<AssemblyEvents>(co_await asio::this_coro::executor);
    auto job = [events, temp_path, parts, chunk_sizes, final_path, token = job_token]() {
        return assemble_parts(temp_path, parts, chunk_sizes, final_path, token,
                              [events](std::uint64_t n) { events->push_count(n); });
    };
    // The job's completion arrives through the same event queue as its counts, so the waiting
    // side below watches one thing and neither is preferred over the other.
    asio::co_spawn(
        rt.executor,
        [events, pool = rt.blocking, job = std::move(job)]() mutable -> asio::awaitable<void> {
            auto outcome = co_await spawn_blocking(pool, std::move(job));
            events->finish(std::move(outcome));
        },
        asio::detached);

    for (;;) {
        std::deque<std::uint64_t> counts;
        std::optional<Result<Result<void, IoError>, std::string>> outcome;
        {
            std::lock_guard lock(events->mutex);
            counts.swap(events->counts);
            outcome.swap(events->outcome);
        }
        for (auto n : counts) publish_progress(progress, repaint, assembling_snapshot(n, total));
        if (outcome) {
            if (!outcome->has_value()) {
                co_return fail(DownloadError::assembly_failed("assembly thread panicked: " + outcome->error()));
            }
            auto& r = outcome->value();
            if (!r) {
                if (r.error().is_interrupted()) co_return fail(DownloadError::cancelled());
                co_return fail(DownloadError::assembly_failed(r.error().text));
            }
            publish_progress(progress, repaint, assembling_snapshot(total, total));
            co_return Result<void, DownloadError>{};
        }
        boost::system::error_code ec;
        co_await events->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(DownloadError::assembly_failed("assembly thread panicked: event channel closed"));
    }
}

}  // namespace velmora
