// Shared set-up of the engine's network tests: a runtime, a loopback server, a client with short
// time-outs, a private circuit breaker, a scratch save directory and a snapshot recorder.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/workers/chunk_worker.hpp"
#include "digest/hasher.hpp"
#include "downloader/job.hpp"
#include "downloader/parts/resume_state.hpp"
#include "downloader/plan/chunk_plan.hpp"
#include "http/http_client.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace velmora::enginetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tag = DownloadStatus::Tag;

inline std::string random_bytes(std::size_t n, unsigned seed = 580) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        auto v = gen();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>((v >> (8 * k)) & 0xff);
    }
    return s;
}

inline std::string sha512_hex(const std::string& data) {
    auto hasher = make_hasher(DigestAlgorithm::Sha512);
    hasher->update(reinterpret_cast<const std::byte*>(data.data()), data.size());
    return hasher->finish_hex().value();
}

using test_support::read_file;
using test_support::write_file;

inline bool is_final(const ProgressSnapshot& s) {
    return s.status.tag == Tag::Done || s.status.tag == Tag::Failed || s.status.tag == Tag::Cancelled;
}

// Records every snapshot the job publishes (read through the job right after each
// publication) and lets a test act on one, e.g. pause or cancel at a given phase.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<DownloadJob> job;
    std::vector<ProgressSnapshot> seen;
    std::function<void(const ProgressSnapshot&, const DownloadJob&)> on_snapshot;

    void published() {
        std::lock_guard lock(mutex);
        if (!job) return;
        seen.push_back(job->snapshot());
        if (on_snapshot) on_snapshot(seen.back(), *job);
        changed.notify_all();
    }

    // Waits (bounded) until pred holds for the snapshot list.
    bool wait_for(const std::function<bool(const std::vector<ProgressSnapshot>&)>& pred,
                  std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(seen); });
    }
    // The job's own last word: Done, or Failed/Cancelled with the error's text (the attempt's
    // transfer-time Cancelled snapshot, without a message, comes just before it).
    // Also waits for the job's task to end: its last word comes before it has closed its files,
    // and a test looks at the folder next (on Windows an open handle keeps a deleted name there).
    bool wait_final(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex);
        const bool final = changed.wait_for(lock, limit, [&] {
            if (!job) return false;
            auto s = job->snapshot();
            return s.status == Tag::Done || (is_final(s) && s.message.has_value());
        });
        if (!final) return false;
        const DownloadJob ending = *job;
        lock.unlock();
        return ending.wait_ended(limit);
    }
    std::vector<ProgressSnapshot> snapshots() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::vector<Tag> phases() {  // statuses with repeats collapsed
        std::vector<Tag> out;
        for (const auto& s : snapshots()) {
            if (out.empty() || out.back() != s.status.tag) out.push_back(s.status.tag);
        }
        return out;
    }
};

// Runs one chunk worker of a ranges plan for bytes [0, size) of `uri` into `part`, without pause
// or cancel, and waits for its outcome.
inline Result<void, DownloadError> run_whole_chunk(Runtime& rt, http::HttpClient& client, CircuitBreaker& breaker,
                                                   const std::string& uri, const fs::path& part, std::uint64_t size) {
    ChunkWorkerInputs in{.uri = uri,
                         .part_path = part,
                         .paused = std::make_shared<std::atomic<bool>>(false),
                         .resume = std::make_shared<Notifier>(),
                         .end = size - 1,
                         .total = size,
                         .ranges = true};
    ChunkWorkerEnv env{.blocking = rt.handle().blocking, .client = &client, .breaker = &breaker};
    auto r = rt.block_on(
        [](ChunkWorkerInputs i, ChunkWorkerEnv e) -> asio::awaitable<std::optional<Result<void, DownloadError>>> {
            co_return co_await run_chunk_worker(std::move(i), e);
        }(std::move(in), env));
    return std::move(*r);
}

// A client that waits a minute for data: for servers the test stalls on purpose.
inline std::shared_ptr<http::HttpClient> patient_client() {
    http::ClientSettings cs;
    cs.connect_timeout = 2s;
    cs.read_timeout = 60s;
    auto built = http::build_http_client(cs);
    if (!built) return nullptr;
    return std::move(built).value();
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.emplace("velmora-engine-");
        dir = scratch->path();
        http::ClientSettings cs;
        cs.connect_timeout = 2s;
        cs.read_timeout = 1s;
        auto built = http::build_http_client(cs);
        ASSERT_TRUE(built.has_value());
        client = std::move(built).value();
        auto made = Runtime::create(2, 4);
        ASSERT_TRUE(made.has_value());
        rt = std::move(made).value();
    }
    void TearDown() override {
        // As the program quits: the client lets go of what waits on it before the runtime goes.
        if (client) client->stop();
        rt.reset();
        scratch.reset();
    }

    EngineSettings settings() {
        EngineSettings s;
        s.retry_second = 2ms;
        s.client = client;
        s.breaker = breaker_owner;
        return s;
    }

    static Velmora580Download record(std::string filename, std::int64_t size, std::optional<std::string> sha512) {
        Velmora580Download r;
        r.application_code = "VM580";
        r.filename = std::move(filename);
        r.size = size;
        r.hash_sha512 = std::move(sha512);
        return r;
    }

    // Starts a job whose snapshots go to a fresh recorder.
    std::shared_ptr<Recorder> start(const Velmora580Download& rec, const std::string& uri, bool azure = false,
                                    std::function<void(const ProgressSnapshot&, const DownloadJob&)> act = {},
                                    std::optional<EngineSettings> s = std::nullopt) {
        auto r = std::make_shared<Recorder>();
        r->on_snapshot = std::move(act);
        std::lock_guard lock(r->mutex);  // the first publication waits until the job is known
        r->job = start_download(rec, uri, dir, RepaintHook([r] { r->published(); }), rt->handle(), azure,
                                s ? *s : settings());
        return r;
    }

    // The messages of the Retrying snapshots, in order.
    static std::vector<std::string> retry_messages(Recorder& r) {
        std::vector<std::string> out;
        for (const auto& s : r.snapshots()) {
            if (s.status.tag == DownloadStatus::Tag::Retrying) out.push_back(s.message.value_or(""));
        }
        return out;
    }

    // What an interrupted run of `file` leaves: `record`, and the first `kept` bytes of each range of
    // the five-range plan of `content` in its part file (none where `kept` is 0).
    void leave_parts(const std::string& file, const std::string& content, const std::vector<std::size_t>& kept,
                     const ResumeRecord& record) const {
        write_file(dir / (file + ".download_info"), resume_record_text(record));
        const auto chunks = plan_chunks(content.size(), true);
        for (std::size_t i = 0; i < kept.size() && i < chunks.size(); ++i) {
            if (kept[i] == 0) continue;
            write_file(dir / (file + ".part" + std::to_string(i)), content.substr(chunks[i].start, kept[i]));
        }
    }

    std::set<std::string> files_in_dir() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::vector<std::string> ranges_seen(std::string_view path) const {
        std::vector<std::string> out;
        for (const auto& r : server.requests_for(path)) {
            if (r.method == "GET") out.push_back(r.header("Range").value_or("(none)"));
        }
        return out;
    }

    test_support::TestServer server;
    std::shared_ptr<http::HttpClient> client;
    std::shared_ptr<CircuitBreaker> breaker_owner = std::make_shared<CircuitBreaker>();
    CircuitBreaker& breaker = *breaker_owner;
    std::unique_ptr<Runtime> rt;
    std::optional<test_support::TempDir> scratch;
    fs::path dir;
};

}  // namespace velmora::enginetest
