// The chunk worker: one range request after another (a pause ends a request) until the chunk's
// part file is complete; writes go to the blocking pool in blocks of at least FLUSH_THRESHOLD.
#include "downloader/chunk_worker/chunk_worker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "circuit_breaker/circuit_breaker.hpp"
#include "http/errors.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

void report(const ChunkProgressSender& tx, std::uint64_t index, std::uint64_t& pending) {
    if (pending > 0) tx.try_send({index, pending});  // a full channel loses the report
    pending = 0;
}

}  // namespace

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
                                                        std::shared_ptr<SharedPartFile> file, std::string& buffer) {
    // Named, not a temporary: g++ 12 mishandles lambda temporaries across a co_await.
    auto job = [file, buf = std::move(buffer)]() mutable {
        Result<void, IoError> written = [&] {
            std::lock_guard lock(file->mutex);
            return file->file.write_all(buf);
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

asio::awaitable<Result<void, DownloadError>> run_chunk_worker(ChunkWorkerInputs in, ChunkWorkerEnv env) {
    using R = Result<void, DownloadError>;
    const std::uint64_t length = in.end - in.start + 1;
    auto& breaker = *env.breaker;
    const auto& tx = in.progress;

    if (auto w = co_await wait_while_paused(*in.paused, *in.resume, in.token, env.pause_poll_interval); !w) {
        co_return w;
    }
    asio::steady_timer poll(co_await asio::this_coro::executor);

    for (;;) {  // one request per round; a pause ends the round
        if (in.token.is_cancelled()) co_return fail(DownloadError::cancelled());

        auto measure = [p = in.part_path] { return length_or_zero(p); };
        auto measured = co_await spawn_blocking(env.blocking, std::move(measure));
        const std::uint64_t existing = measured ? *measured : 0;
        if (existing >= length) co_return R{};

        if (!breaker.allow_request()) co_return fail(DownloadError::circuit_open());
        http::Request req;
        req.url = in.uri;
        req.headers.push_back(
            http::Header{"Range", "bytes=" + std::to_string(in.start + existing) + "-" + std::to_string(in.end)});
        auto sent = co_await (in.token.cancelled() || env.client->send(std::move(req)));
        if (sent.index() == 0) co_return fail(DownloadError::cancelled());
        auto& head_result = std::get<1>(sent);
        if (!head_result) {
            if (head_result.error().kind != http::HttpError::Kind::Builder &&
                head_result.error().kind != http::HttpError::Kind::Cancelled) {
                breaker.record_failure();
            }
            if (in.token.is_cancelled()) co_return fail(DownloadError::cancelled());
            co_return fail(DownloadError::network(std::move(head_result.error().description)));
        }
        std::unique_ptr<http::Response> resp = std::move(head_result.value());
        if (auto err = http::status_error(resp->head())) {
            breaker.record_failure();
            co_return fail(DownloadError::network(std::move(err->description)));
        }
        breaker.record_success();
        if (in.token.is_cancelled()) co_return fail(DownloadError::cancelled());

        // A server that ignored the range sends the file from byte 0: throw away everything before
        // this request's first byte. Never write past the chunk's end either, whatever is sent.
        std::uint64_t skip = (resp->head().status != 206) ? in.start + existing : 0;
        std::uint64_t room = length - existing;

        // Resumed chunks continue their part file; a chunk starting from nothing creates it anew.
        auto open = [p = in.part_path, append = existing > 0] {
            return append ? File::open_append(p) : File::create_truncate(p);
        };
        auto opened = co_await spawn_blocking(env.blocking, std::move(open));
        if (!opened) co_return fail(DownloadError::other("chunk open panicked: " + opened.error()));
        if (!*opened) co_return fail(DownloadError::io(opened->error().text));
        auto file = std::make_shared<SharedPartFile>(std::move(opened->value()));

        std::string buffer;
        buffer.reserve(WRITE_BUFFER_CAPACITY);
        std::uint64_t pending = 0;
        auto last_report = Clock::now();
        bool paused_now = false;

        for (;;) {
            if (in.paused->load()) {
                paused_now = true;
                break;
            }
            poll.expires_after(env.pause_poll_interval);
            // The wait for data is raced, never the read itself: a read that lost a race would
            // take its bytes with it.
            auto ev = co_await (in.token.cancelled() || poll.async_wait(asio::use_awaitable) || resp->wait_readable());
            if (in.token.is_cancelled()) {
                report(tx, in.index, pending);
                co_return fail(DownloadError::cancelled());
            }
            if (ev.index() == 1) continue;

            auto piece = co_await resp->read();
            if (!piece) {
                static_cast<void>(co_await write_part(env.blocking, file, buffer));
                report(tx, in.index, pending);
                co_return fail(DownloadError::network(std::move(piece.error().description)));
            }
            if (piece->empty()) {
                if (auto w = co_await write_part(env.blocking, file, buffer); !w) co_return w;
                report(tx, in.index, pending);
                // A body that ended before the chunk was complete counts as one that broke off,
                // so the next attempt resumes from the part file instead of assembling a short chunk.
                if (room > 0) co_return fail(DownloadError::network(http::body_error().description));
                co_return R{};
            }

            std::string_view data = *piece;
            const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip, data.size()));
            data.remove_prefix(drop);
            skip -= drop;
            if (data.size() > room) data = data.substr(0, static_cast<std::size_t>(room));
            room -= data.size();
            // One copy into the worker's own buffer keeps memory at one buffer per worker
            // whatever size the client's pieces have.
            buffer.append(data);
            pending += data.size();
            if (buffer.size() >= FLUSH_THRESHOLD || room == 0) {
                if (auto w = co_await write_part(env.blocking, file, buffer); !w) co_return w;
            }
            if (room == 0) {
                // The chunk is complete; whatever else the server would send is not ours.
                report(tx, in.index, pending);
                co_return R{};
            }
            if (Clock::now() - last_report >= env.report_interval) {
                report(tx, in.index, pending);
                last_report = Clock::now();
            }
        }

        if (paused_now) {
            if (auto w = co_await write_part(env.blocking, file, buffer); !w) co_return w;
            report(tx, in.index, pending);
            if (auto w = co_await wait_while_paused(*in.paused, *in.resume, in.token, env.pause_poll_interval); !w) {
                co_return w;
            }
            // The file closes and the response is abandoned here; the next round asks again for
            // exactly what the part file lacks.
        }
    }
}

}  // namespace velmora
