// The chunk worker: round after round, request the range the part file lacks, then stream the
// body into the part (a pause ends a round); writes go to the blocking pool in blocks of at
// least FLUSH_THRESHOLD.
#include "downloader/workers/chunk_worker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/probe/range_check.hpp"
#include "downloader/parts/part_ledger.hpp"
#include "downloader/retry/server_answer.hpp"
#include "http/errors.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

asio::awaitable<Result<void, DownloadError>> wait_while_paused(const std::atomic<bool>& paused, Notifier& resume,
                                                               const CancellationToken& token,
                                                               std::chrono::milliseconds poll) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (paused.load()) {
        if (token.is_cancelled()) co_return fail(DownloadError::cancelled());
        // Registered before the flag is looked at again: a resume in between still wakes us.
        auto woken = resume.prepare();
        if (!paused.load()) break;
        timer.expires_after(poll);
        co_await (token.cancelled() || woken->wait() || timer.async_wait(asio::use_awaitable));
    }
    if (token.is_cancelled()) co_return fail(DownloadError::cancelled());
    co_return Result<void, DownloadError>{};
}

asio::awaitable<Result<void, DownloadError>> write_part(asio::thread_pool::executor_type blocking,
                                                        std::shared_ptr<SharedPartFile> file, std::string& buffer,
                                                        bool sync) {
    // Named, not a temporary (HACKING.md, coroutine rule 1).
    auto job = [file, buf = std::move(buffer), sync]() mutable {
        Result<void, IoError> written = [&] {
            std::lock_guard lock(file->mutex);
            auto w = file->file.write_all(buf);
            if (w && sync) return file->file.sync();
            return w;
        }();
        buf.clear();
        return std::make_pair(std::move(written), std::move(buf));
    };
    buffer = std::string();
    auto done = co_await spawn_blocking(blocking, std::move(job));
    if (!done) co_return fail(DownloadError::other("write thread panicked: " + done.error()));
    buffer = std::move(done->second);
    if (!done->first) co_return fail(DownloadError::io(done->first.error().text));
    co_return Result<void, DownloadError>{};
}

namespace {

// How one response's body ended for the worker.
enum class StreamEnd {
    Finished,   // every byte of the chunk is in the part file
    Paused,     // the user paused: the buffer is on disk, the response is to be dropped
    ShortDone,  // every byte the answer covers is on disk, the chunk still lacks some
};

// A checked answer: the response, how many bytes of its body come before the requested one, and
// how many bytes of the chunk it covers from there.
struct RangeAnswer {
    std::unique_ptr<http::Response> response;
    std::uint64_t skip = 0;
    std::uint64_t span = 0;
};

// The answer's verdict. In a ranges plan a 200 is believable as the whole file only when its
// length says so; one of unknown length (an error page, say) is refused.
RangeVerdict check_answer(const ChunkWorkerInputs& in, const http::ResponseHead& head, std::uint64_t first,
                          std::uint64_t last, bool if_range) {
    const RangeRequest request{first, last, in.total, if_range, in.validator};
    return check_range_answer(head, request, in.ranges && !head.content_length);
}

// Passes the breaker and sends the range request for what the part file lacks (with If-Range
// whenever the version is known, fresh chunks included: bytes of two versions must never meet in
// one file); the response once its head arrived with a status outside 400 to 599 and passed the
// range checks.
asio::awaitable<Result<RangeAnswer, DownloadError>> request_range(const ChunkWorkerInputs& in,
                                                                  const ChunkWorkerEnv& env, std::uint64_t existing) {
    auto& breaker = *env.breaker;
    if (!breaker.allow_request()) co_return fail(DownloadError::circuit_open());
    const std::uint64_t first = in.start + existing;
    const std::uint64_t last = in.claim->end();
    const bool if_range = in.ranges && !in.validator.empty();
    http::Request req;
    req.url = in.uri;
    req.headers.push_back(http::Header{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)});
    if (if_range) req.headers.push_back(http::Header{"If-Range", in.validator});
    auto sent = co_await unless_cancelled(in.token, env.client->send(std::move(req)));
    if (!sent) co_return fail(DownloadError::cancelled());
    auto& head_result = *sent;
    if (!head_result) {
        if (head_result.error().kind != http::HttpError::Kind::Builder &&
            head_result.error().kind != http::HttpError::Kind::Cancelled) {
            breaker.record_failure();
        }
        if (in.token.is_cancelled()) co_return fail(DownloadError::cancelled());
        if (head_result.error().unreachable) {
            co_return fail(DownloadError::unreachable(std::move(head_result.error().description)));
        }
        co_return fail(DownloadError::network(std::move(head_result.error().description)));
    }
    std::unique_ptr<http::Response> resp = std::move(head_result.value());
    if (resp->head().status >= 400 && resp->head().status <= 599) {
        // A server asking to be asked later is there and well: no failure for its breaker.
        if (!is_transient_status(resp->head().status)) breaker.record_failure();
        co_return fail(status_failure(resp->head()));
    }
    const RangeVerdict verdict = check_answer(in, resp->head(), first, last, if_range);
    // Neither kind of refusal tells the breaker of a success: the server did not serve the bytes.
    if (verdict.kind == RangeVerdict::Kind::Changed) co_return fail(DownloadError::source_changed(verdict.message));
    if (verdict.kind == RangeVerdict::Kind::Reject) co_return fail(DownloadError::network(verdict.message));
    breaker.record_success();
    if (in.token.is_cancelled()) co_return fail(DownloadError::cancelled());
    co_return RangeAnswer{std::move(resp), verdict.skip, verdict.last - first + 1};
}

// Opens the part file in a blocking job: resumed chunks continue it, a chunk starting from
// nothing creates it anew.
asio::awaitable<Result<std::shared_ptr<SharedPartFile>, DownloadError>> open_part(const ChunkWorkerInputs& in,
                                                                                  const ChunkWorkerEnv& env,
                                                                                  std::uint64_t existing) {
    auto open = [p = in.part_path, append = existing > 0] {
        return append ? File::open_append(p) : File::create_truncate(p);
    };
    auto opened = co_await spawn_blocking(env.blocking, std::move(open));
    if (!opened) co_return fail(DownloadError::other("chunk open panicked: " + opened.error()));
    if (!*opened) co_return fail(DownloadError::io(opened->error().text));
    co_return std::make_shared<SharedPartFile>(std::move(opened->value()));
}

// The bytes of one response on their way into the part file: what to drop before the request's
// first byte, the room left in what the answer covers and the write buffer.
class PartStream {
public:
    // `existing`: bytes of the chunk already in the part; `span`: bytes the answer covers after
    // them (never past the chunk's end).
    PartStream(const ChunkWorkerInputs& in, const ChunkWorkerEnv& env, std::shared_ptr<SharedPartFile> file,
               std::uint64_t skip, std::uint64_t existing, std::uint64_t span)
        : in_(in), env_(env), file_(std::move(file)), skip_(skip), taken_(existing), room_(span) {
        buffer_.reserve(WRITE_BUFFER_CAPACITY);
        in_.claim->start_at(in_.start + existing);
    }

    // Keeps what belongs to the answer: never bytes before the request's start, never past what
    // the answer covers (a server may send more than its Content-Range promised). One copy into
    // the worker's own buffer keeps memory at one buffer whatever the pieces' size.
    void take(std::string_view data) {
        const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, data.size()));
        data.remove_prefix(drop);
        skip_ -= drop;
        if (data.size() > room_) data = data.substr(0, static_cast<std::size_t>(room_));
        // Past a lowered end the bytes are another worker's.
        data = data.substr(0, static_cast<std::size_t>(in_.claim->take(data.size())));
        room_ -= data.size();
        taken_ += data.size();
        buffer_.append(data);
    }

    // Every byte the answer covers is taken, or the range ends before them.
    bool complete() const { return room_ == 0 || in_.claim->complete(); }
    // ... and with them the whole range.
    bool chunk_complete() const { return complete() && in_.start + taken_ == in_.claim->end() + 1; }
    bool write_due() const {
        return buffer_.size() >= FLUSH_THRESHOLD || complete() ||
               (!buffer_.empty() && Clock::now() - last_write_ >= env_.write_interval);
    }
    // `last`: the worker stops after this write, so the part is synced in the same job, and a
    // resume after a power cut finds its bytes. A complete part may skip it (see
    // sync_when_complete): it goes on to finishing, whose combined file is synced once, and an
    // attempt that stops short of finishing syncs its parts itself.
    asio::awaitable<Result<void, DownloadError>> write(bool last = false) {
        const bool sync = last && (!chunk_complete() || in_.sync_when_complete);
        auto w = co_await write_part(env_.blocking, file_, buffer_, sync);
        last_write_ = Clock::now();
        // Everything taken so far is on disk now: what the answer reaches minus the room left.
        if (w && in_.ledger) in_.ledger->publish(in_.index, taken_);
        co_return w;
    }

private:
    const ChunkWorkerInputs& in_;
    const ChunkWorkerEnv& env_;
    std::shared_ptr<SharedPartFile> file_;
    std::string buffer_;
    std::uint64_t skip_;
    std::uint64_t taken_;  // the part's length once the buffer is written
    std::uint64_t room_;
    Clock::time_point last_write_ = Clock::now();
};

// Streams the response's body into the part until it ends, the chunk is complete, the user
// pauses, the job is cancelled or something fails.
asio::awaitable<Result<StreamEnd, DownloadError>> stream_into_part(const ChunkWorkerInputs& in,
                                                                   const ChunkWorkerEnv& env, http::Response& resp,
                                                                   PartStream& part, asio::steady_timer& poll) {
    for (;;) {
        if (in.paused->load()) {
            if (auto w = co_await part.write(true); !w) co_return fail(std::move(w.error()));
            co_return StreamEnd::Paused;
        }
        poll.expires_after(env.pause_poll_interval);
        // The wait for data is raced, never the read itself: a read that lost a race would take
        // its bytes with it.
        auto ev = co_await (in.token.cancelled() || poll.async_wait(asio::use_awaitable) || resp.wait_readable());
        if (in.token.is_cancelled()) {
            static_cast<void>(co_await part.write(true));  // what arrived is kept, and made durable
            co_return fail(DownloadError::cancelled());
        }
        if (ev.index() == 1) {
            // The range was cut short at what the worker already took: the answer is abandoned.
            if (part.chunk_complete()) {
                if (auto w = co_await part.write(true); !w) co_return fail(std::move(w.error()));
                co_return StreamEnd::Finished;
            }
            // Nothing arrived for a while: what did arrive goes to disk.
            if (part.write_due()) {
                if (auto w = co_await part.write(); !w) co_return fail(std::move(w.error()));
            }
            continue;
        }

        auto piece = co_await resp.read();
        if (!piece) {
            static_cast<void>(co_await part.write(true));
            co_return fail(DownloadError::network(std::move(piece.error().description)));
        }
        if (piece->empty()) {
            if (auto w = co_await part.write(true); !w) co_return fail(std::move(w.error()));
            // A body that ended before its answer was complete counts as one that broke off, so
            // the next attempt resumes from the part file instead of assembling a short chunk.
            if (!part.complete()) co_return fail(DownloadError::network(http::body_error().description));
            if (!part.chunk_complete()) co_return StreamEnd::ShortDone;
            co_return StreamEnd::Finished;
        }
        part.take(*piece);
        if (part.write_due()) {
            if (auto w = co_await part.write(part.complete()); !w) co_return fail(std::move(w.error()));
        }
        if (part.complete()) {
            // Whatever else the server would send is not ours.
            if (!part.chunk_complete()) co_return StreamEnd::ShortDone;
            co_return StreamEnd::Finished;
        }
    }
}

// The part's length on disk, measured off the runtime's threads; 0 when it is missing. A part
// that cannot be measured fails (Io): taken for empty, it would be truncated.
asio::awaitable<Result<std::uint64_t, DownloadError>> measure_part(const ChunkWorkerInputs& in,
                                                                   const ChunkWorkerEnv& env) {
    auto measure = [p = in.part_path] { return length_if_present(p); };
    auto measured = co_await spawn_blocking(env.blocking, std::move(measure));
    if (!measured) co_return fail(DownloadError::other("chunk open panicked: " + measured.error()));
    if (!*measured) co_return fail(DownloadError::io(measured->error().text));
    co_return measured->value().value_or(0);
}

}  // namespace

asio::awaitable<Result<void, DownloadError>> run_chunk_worker(ChunkWorkerInputs in, ChunkWorkerEnv env) {
    using R = Result<void, DownloadError>;
    if (!in.claim) in.claim = std::make_shared<RangeClaim>(in.start, in.end);
    asio::steady_timer poll(co_await asio::this_coro::executor);

    unsigned short_answers = 0;
    for (;;) {  // one request per round; a pause or a short answer ends the round
        // A round that a pause ended has closed its part and let go of its answer (and with it
        // the connection): a long pause holds nothing on the server.
        if (auto w = co_await wait_while_paused(*in.paused, *in.resume, in.token, env.pause_poll_interval); !w) {
            co_return w;
        }
        if (in.token.is_cancelled()) co_return fail(DownloadError::cancelled());
        auto measured = co_await measure_part(in, env);
        if (!measured) co_return fail(std::move(measured.error()));
        const std::uint64_t existing = *measured;
        in.claim->start_at(in.start + existing);
        if (in.claim->complete()) co_return R{};

        auto response = co_await request_range(in, env, existing);
        if (!response) co_return fail(std::move(response.error()));
        auto opened = co_await open_part(in, env, existing);
        if (!opened) co_return fail(std::move(opened.error()));
        // A server that ignored the range sends the file from byte 0: everything before this
        // request's first byte is thrown away (the check gave how much).
        PartStream part(in, env, std::move(opened.value()), response.value().skip, existing, response.value().span);

        auto end = co_await stream_into_part(in, env, *response.value().response, part, poll);
        if (!end) co_return fail(std::move(end.error()));
        if (end.value() == StreamEnd::Finished) co_return R{};
        if (end.value() == StreamEnd::ShortDone) {
            if (++short_answers >= MAX_SHORT_ANSWERS) {
                co_return fail(DownloadError::network("the server answered " + std::to_string(short_answers) +
                                                      " requests for " + in.part_path.filename().string() +
                                                      " with fewer bytes than asked for"));
            }
            continue;
        }
        // Paused: the part file closes and the response is abandoned here; the next round asks
        // again for exactly what the part file lacks.
    }
}

}  // namespace velmora
