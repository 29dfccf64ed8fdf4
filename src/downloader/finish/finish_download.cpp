// The one-pass finishing step: rename, append and hash in the same pass, sync, verify, then
// name; and the snapshots it shows on the way.
#include "downloader/finish/finish_download.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>

#include "common/ascii.hpp"
#include "downloader/finish/background_writeback.hpp"
#include "downloader/finish/hash_pipeline.hpp"
#include "downloader/finish/uncached_appender.hpp"
#include "files/files.hpp"

namespace velmora {

namespace {

using Outcome = Result<void, DownloadError>;

// Every snapshot of the step goes through here, so those of the copying thread and of the
// hashing thread never interleave out of order.
class FinishReporter {
public:
    FinishReporter(const ProgressPublisher& progress, std::uint64_t total, std::uint64_t hashed)
        : progress_(progress), total_(total), hashed_(hashed) {}

    void assembling(std::uint64_t combined, bool last = false) {
        std::lock_guard lock(mutex_);
        if (!last && combined < next_report_) return;
        next_report_ = combined + ASSEMBLY_REPORT_STEP;
        ProgressSnapshot s = snapshot(DownloadStatus::Tag::Assembling);
        s.bytes_done = std::min(combined, total_);
        progress_.publish(std::move(s));
    }
    // Copying is over: Verifying from here on, when hashing has anything left.
    void begin_verifying() {
        std::lock_guard lock(mutex_);
        verifying_ = true;
        from_ = hashed_;
        if (from_ >= total_) return;
        publish_percent(0);
    }
    // From the hashing thread: this many bytes of the file are hashed.
    void hashed(std::uint64_t hashed) {
        std::lock_guard lock(mutex_);
        hashed_ = hashed;
        if (!verifying_ || from_ >= total_) return;
        const std::uint64_t left = total_ - from_;
        const std::uint64_t done = std::min(hashed, total_) - from_;
        const std::uint64_t percent = left <= UINT64_MAX / 100 ? done * 100 / left : done / (left / 100);
        if (percent >= last_percent_ + VERIFYING_REPORT_STEP) publish_percent(percent);
    }

private:
    ProgressSnapshot snapshot(DownloadStatus::Tag tag) const {
        ProgressSnapshot s;
        s.status = DownloadStatus{tag};
        s.bytes_done = total_;
        s.bytes_total = total_;
        return s;
    }
    void publish_percent(std::uint64_t percent) {
        last_percent_ = percent;
        ProgressSnapshot s = snapshot(DownloadStatus::Tag::Verifying);
        s.speed = static_cast<double>(percent);
        progress_.publish(std::move(s));
    }

    std::mutex mutex_;
    const ProgressPublisher& progress_;
    const std::uint64_t total_;
    std::uint64_t next_report_ = 0;
    std::uint64_t hashed_;
    bool verifying_ = false;
    std::uint64_t from_ = 0;
    std::uint64_t last_percent_ = 0;
};

std::string short_part_text(const std::filesystem::path& part, std::uint64_t held, std::uint64_t size) {
    return "part file " + part.filename().string() + " holds " + std::to_string(held) + " of its " +
           std::to_string(size) + " bytes";
}

// After a failure that is not the file's fault: the combined file goes back to being part 0
// (cut to chunk 0), so the next attempt finds every part complete and only finishes again.
// Best effort: what is left otherwise is what the next attempt's preparation recovers.
void put_part0_back(const FinishPlan& plan) {
    auto length = file_length(plan.layout.assembling);
    if (!length) return;
    if (*length > plan.chunk_sizes.front()) {
        auto f = File::open_or_create(plan.layout.assembling);
        if (!f || !f->truncate(plan.chunk_sizes.front()) || !f->close()) return;
    }
    static_cast<void>(rename_replace(plan.layout.assembling, plan.parts.front()));
}

Outcome failed(const FinishPlan& plan, IoError e) {
    if (e.is_interrupted()) return fail(DownloadError::cancelled());
    put_part0_back(plan);
    return fail(DownloadError::assembly_failed(std::move(e.text)));
}

// A read error while hashing is an I/O error, retried; the download is not lost, as above.
Outcome hash_failed(const FinishPlan& plan, IoError e) {
    if (e.is_interrupted()) return fail(DownloadError::cancelled());
    put_part0_back(plan);
    return fail(DownloadError::io(std::move(e.text)));
}

// The combined file and the pass over parts 1..n-1.
class Combiner {
public:
    Combiner(const FinishPlan& plan, const CancellationToken& token, FinishReporter& reporter)
        : plan_(plan), token_(token), reporter_(reporter) {}

    // part 0 -> the temporary name, opened for appending; chunk 0 is never copied.
    Result<void, IoError> open() {
        if (auto r = rename_replace(plan_.parts.front(), plan_.layout.assembling); !r) return r;
        auto f = File::open_append(plan_.layout.assembling);
        if (!f) return fail(std::move(f.error()));
        out_ = std::move(*f);
        auto len = file_length(plan_.layout.assembling);
        if (!len) return fail(std::move(len.error()));
        const std::uint64_t size0 = plan_.chunk_sizes.front();
        if (*len < size0) return fail(IoError::other(short_part_text(plan_.parts.front(), *len, size0)));
        if (*len > size0) {
            if (auto t = out_.truncate(size0); !t) return t;
        }
        pos_ = size0;
        appender_.emplace(out_, plan_.layout.assembling, pos_, ASSEMBLY_BUFFER_SIZE);
        reporter_.assembling(pos_);
        // Chunk 0 was never synced: its bytes head for the device while the rest is appended.
        writeback_.emplace(out_, plan_.writeback_step, plan_.writeback_sync_step,
                           [this] { return token_.is_cancelled(); });
        writeback_->written_up_to(pos_);
        return {};
    }

    // Appends part k; bytes at or beyond `hash_from` also go to `pipe` (when there is one).
    Result<void, IoError> append(std::size_t k, HashPipeline* pipe, std::uint64_t hash_from) {
        if (token_.is_cancelled()) return fail(IoError::cancelled());
        auto in = File::open_read(plan_.parts[k]);
        if (!in) return fail(std::move(in.error()));
        in->advise_sequential();
        const std::uint64_t size = plan_.chunk_sizes[k];
        std::uint64_t left = size;
        while (left > 0) {
            if (token_.is_cancelled()) return fail(IoError::cancelled());
            auto want = std::min<std::uint64_t>(left, ASSEMBLY_BUFFER_SIZE);
            Result<std::size_t, IoError> n = 0;
            if (pipe && pos_ >= hash_from) {
                n = append_hashed(*in, *pipe, static_cast<std::size_t>(want));
            } else {
                if (pipe) want = std::min(want, hash_from - pos_);  // up to where hashing starts
                n = appender_->append_from(*in, static_cast<std::size_t>(want));
            }
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) return fail(IoError::other(short_part_text(plan_.parts[k], size - left, size)));
            pos_ += *n;
            left -= *n;
            writeback_->written_up_to(appender_->written());
            reporter_.assembling(pos_);
        }
        return {};
    }

    // The combined file on the device, then closed: what waits in the appender's block is written
    // first. The write-back was started and synced on the way, on its own thread: from the
    // copying thread, it held up the copying and the hashing behind it whenever the device's
    // queue was full.
    Result<void, IoError> sync_and_close() {
        auto last = appender_->finish();
        auto early = writeback_->stop();
        writeback_.reset();
        if (!last) return last;
        if (!early) return early;
        const auto stop = [this] { return token_.is_cancelled(); };
        if (auto s = sync_in_stretches(out_, 0, pos_, plan_.writeback_step, stop); !s) return s;
        return out_.close();
    }

private:
    Result<std::size_t, IoError> append_hashed(File& in, HashPipeline& pipe, std::size_t want) {
        auto buffer = pipe.take();
        if (!buffer) return fail(IoError::other("hashing stopped"));  // finish() has the reason
        auto n = in.read(buffer->data(), want);
        if (!n) return n;
        if (auto w = appender_->append(buffer->data(), *n); !w) return fail(std::move(w.error()));
        pipe.hash(std::move(*buffer), *n);
        return n;
    }

    const FinishPlan& plan_;
    const CancellationToken& token_;
    FinishReporter& reporter_;
    File out_;
    std::optional<UncachedAppender> appender_;      // after out_, which it writes through
    std::optional<BackgroundWriteback> writeback_;  // after out_: stops before it closes
    std::uint64_t pos_ = 0;
};

void remove_leftovers(const FinishPlan& plan) {
    for (const auto& p : plan.parts) remove_quietly(p);
    remove_quietly(plan.layout.record);
}

// The verified (or digest-less), synced combined file takes the final name. When the target
// cannot be replaced even after a few tries, the file is kept and noted as verified: the job's
// next attempt only retries the rename (rename_kept_file) instead of combining it all again.
Outcome name_final(const FinishPlan& plan, const CancellationToken& token) {
    if (auto r = rename_with_retries(plan.layout.assembling, plan.layout.final_file, token); !r) {
        if (plan.kept) *plan.kept = KeptVerifiedFile::note(plan.layout.assembling, plan.digest);
        if (r.error().is_interrupted()) return fail(DownloadError::cancelled());
        return fail(DownloadError::assembly_failed(std::move(r.error().text)));
    }
    if (plan.kept) plan.kept->reset();
    // The rename is what makes the download durable; a folder that cannot be synced is not a
    // reason to call a good file a failure.
    static_cast<void>(sync_directory(plan.layout.save_dir));
    remove_leftovers(plan);
    return {};
}

// The verdict on a complete, synced combined file.
Outcome conclude(const FinishPlan& plan, const std::optional<std::string>& digest, const CancellationToken& token) {
    if (digest && !plan.digest->matches(*digest)) {
        // The bad bytes are deleted rather than set aside: nobody can mistake them for the
        // installer, and a later attempt downloads afresh. The final name is never touched.
        remove_quietly(plan.layout.assembling);
        remove_leftovers(plan);
        return fail(DownloadError::hash_mismatch(ascii_upper(plan.digest->expected), ascii_upper(*digest)));
    }
    return name_final(plan, token);
}

}  // namespace

Result<void, DownloadError> combine_and_verify(const FinishPlan& plan, HashedPrefix prefix,
                                               const CancellationToken& token, const ProgressPublisher& progress) {
    if (plan.parts.empty() || plan.parts.size() != plan.chunk_sizes.size()) {
        return fail(DownloadError::assembly_failed("finishing plan has " + std::to_string(plan.parts.size()) +
                                                   " part files but " + std::to_string(plan.chunk_sizes.size()) +
                                                   " chunk sizes"));
    }
    const std::uint64_t total = std::accumulate(plan.chunk_sizes.begin(), plan.chunk_sizes.end(), std::uint64_t{0});
    if (plan.digest && !prefix.hasher) prefix = {make_hasher(plan.digest->algorithm), 0};
    if (plan.digest && !prefix.hasher) return fail(DownloadError::io("digest algorithm unavailable"));
    const std::uint64_t hash_from = prefix.offset;
    FinishReporter reporter(progress, total, hash_from);
    if (plan.kept) plan.kept->reset();  // whatever had that name is replaced now

    Combiner combiner(plan, token, reporter);
    if (auto o = combiner.open(); !o) return failed(plan, std::move(o.error()));
    std::optional<HashPipeline> pipe;
    if (plan.digest) {
        auto on_hashed = [&reporter, hash_from](std::uint64_t n) { reporter.hashed(hash_from + n); };
        pipe.emplace(std::move(prefix.hasher), ASSEMBLY_BUFFER_SIZE, token, on_hashed);
        // What hashing-while-downloading left of chunk 0 is read back from the combined file.
        if (hash_from < plan.chunk_sizes.front()) {
            pipe->hash_file_range(plan.layout.assembling, hash_from, plan.chunk_sizes.front() - hash_from);
        }
    }
    for (std::size_t k = 1; k < plan.parts.size(); ++k) {
        if (auto a = combiner.append(k, pipe ? &*pipe : nullptr, hash_from); !a) {
            // When hashing stopped the copy, its own error is the reason.
            auto hashing = pipe ? pipe->finish() : Result<std::string, IoError>(std::string());
            pipe.reset();  // stops reading the combined file before it is put back
            if (!hashing) return hash_failed(plan, std::move(hashing.error()));
            return failed(plan, std::move(a.error()));
        }
    }
    reporter.assembling(total, true);
    if (pipe) reporter.begin_verifying();
    // Syncing overlaps with what is left of the hashing.
    if (auto s = combiner.sync_and_close(); !s) {
        pipe.reset();
        return failed(plan, std::move(s.error()));
    }
    std::optional<std::string> digest;
    if (pipe) {
        auto d = pipe->finish();
        pipe.reset();
        if (!d) return hash_failed(plan, std::move(d.error()));
        digest = std::move(*d);
    }
    if (token.is_cancelled()) return fail(DownloadError::cancelled());
    return conclude(plan, digest, token);
}

std::optional<Result<void, DownloadError>> rename_kept_file(const FinishPlan& plan, const CancellationToken& token) {
    if (!plan.kept || !*plan.kept) return std::nullopt;
    if ((*plan.kept)->path != plan.layout.assembling || !(*plan.kept)->unchanged(plan.digest)) {
        plan.kept->reset();
        return std::nullopt;
    }
    return name_final(plan, token);
}

boost::asio::awaitable<Result<void, DownloadError>> run_finishing(RuntimeHandle rt, FinishPlan plan,
                                                                  HashedPrefix prefix, CancellationToken token,
                                                                  ProgressPublisher progress) {
    // Named, not a temporary inside the co_await: g++ 12 mishandles temporaries with destructors
    // there. The prefix's hasher is move-only, hence the shared holder.
    auto held = std::make_shared<HashedPrefix>(std::move(prefix));
    auto job = [plan = std::move(plan), held, token = std::move(token), progress = std::move(progress)] {
        return combine_and_verify(plan, std::move(*held), token, progress);
    };
    auto outcome = co_await spawn_blocking(rt.blocking, std::move(job));
    if (!outcome) co_return fail(DownloadError::assembly_failed("assembly thread panicked: " + outcome.error()));
    co_return std::move(outcome.value());
}

}  // namespace velmora
