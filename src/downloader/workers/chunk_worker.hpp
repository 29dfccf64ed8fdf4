// ChunkWorker: fetches one byte range of the file into its part file, resuming from the part
// file's length, obeying pause and cancel, and publishing the part's length on disk in the
// attempt's ledger after every write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.hpp"
#include "downloader/workers/range_claim.hpp"
#include "errors/download_error.hpp"
#include "files/files.hpp"
#include "http/http_client.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notifier.hpp"

namespace velmora {

class CircuitBreaker;
class PartLedger;

// Initial room of each write buffer.
inline constexpr std::size_t WRITE_BUFFER_CAPACITY = 786432;
// The buffer goes to disk as soon as it holds at least this much ...
inline constexpr std::size_t FLUSH_THRESHOLD = 524288;
// ... or when it has waited this long: the part ledger, and with it everything shown and kept,
// counts bytes on disk, so a slow connection must not hold its bytes back in memory.
inline constexpr std::chrono::milliseconds WRITE_INTERVAL{250};
// How often a waiting (paused or stalled) worker looks at the paused flag again.
inline constexpr std::chrono::milliseconds PAUSE_POLL_INTERVAL{100};
// Short 206 answers one worker run accepts before it fails (the attempt loop then retries, the
// bytes kept): a server that sends a little at a time still finishes, one that sends nothing
// new cannot hold a worker for ever.
inline constexpr unsigned MAX_SHORT_ANSWERS = 256;

// The open part file and the lock its write jobs take: the worker shares it with one job at a time.
struct SharedPartFile {
    explicit SharedPartFile(File f) : file(std::move(f)) {}
    std::mutex mutex;
    File file;
};

// Where a worker runs and what it talks to.
struct ChunkWorkerEnv {
    boost::asio::thread_pool::executor_type blocking;
    http::HttpClient* client = nullptr;
    CircuitBreaker* breaker = nullptr;
    std::chrono::milliseconds pause_poll_interval = PAUSE_POLL_INTERVAL;
    std::chrono::milliseconds write_interval = WRITE_INTERVAL;
};

struct ChunkWorkerInputs {
    std::string uri{};
    std::filesystem::path part_path{};
    std::shared_ptr<std::atomic<bool>> paused{};
    std::shared_ptr<Notifier> resume{};
    CancellationToken token{};  // the attempt's token
    std::uint64_t index = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive; the claim's end when there is a claim
    // Shared with the attempt, which may lower the end while the worker runs (a split): the
    // worker then stops there, dropping the rest of its answer. Null: the range is start .. end.
    std::shared_ptr<RangeClaim> claim{};
    std::uint64_t total = 0;  // the planned size of the whole file
    bool ranges = false;      // the plan was made for a server that serves ranges
    // The version the chunk's bytes must come from: sent as If-Range on every request and
    // compared with each 206's ETag or Last-Modified; empty: none is known.
    std::string validator{};
    // Told the part's length on disk (entry `index`) after every successful write: the attempt's
    // one count of the bytes on disk. Null: nobody follows this worker.
    std::shared_ptr<PartLedger> ledger{};
    // Sync the part also when its chunk is complete. Without it, only a part left short is
    // synced; that is enough when a digest checks the combined file, because a complete part
    // that a power cut damaged then fails the check instead of ending as Done.
    bool sync_when_complete = true;
};

// Success once the chunk's bytes are all in its part file. Every answer is checked against the
// request before any of it is written; a 206 that covers less than the request gets exactly its
// Content-Range written, and the rest is asked for in the next round (at most
// MAX_SHORT_ANSWERS such rounds per run). Errors: Cancelled, CircuitOpen, Network (request failed,
// status 400..599, an answer that is not the bytes asked for, body broke off or ended short, too
// many short answers; source_changed when the server's file is not the planned version), Io (also
// when the part file cannot be measured: it is never taken for empty), Other
// ("chunk open panicked: ..." / "write thread panicked: ...").
boost::asio::awaitable<Result<void, DownloadError>> run_chunk_worker(ChunkWorkerInputs in, ChunkWorkerEnv env);

// Returns once the paused flag is false (at once when it is), or Cancelled.
boost::asio::awaitable<Result<void, DownloadError>> wait_while_paused(const std::atomic<bool>& paused, Notifier& resume,
                                                                      const CancellationToken& token,
                                                                      std::chrono::milliseconds poll);

// Writes the whole buffer at the end of the part file in one blocking job, then, when `sync`
// (the worker is stopping), flushes the part to the storage device in the same job. The buffer
// comes back empty with its room kept, so a worker reuses one allocation for its whole transfer.
boost::asio::awaitable<Result<void, DownloadError>> write_part(boost::asio::thread_pool::executor_type blocking,
                                                               std::shared_ptr<SharedPartFile> file,
                                                               std::string& buffer, bool sync = false);

}  // namespace velmora
