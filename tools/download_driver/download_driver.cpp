// The engine's command-line entry: one download without the wizard, for the tests that drive the
// real engine from outside (kill -9 loop, second copy, wine) and for timing it against other tools:
//   download_driver <uri> <save_dir> [<sha512-hex>] [--size=<bytes>]
// (--size: the catalogue's size of the file, 0 when left out.)
// Prints the final status and message on one line; exit status 0 on Done, 1 otherwise. On the
// error stream: why each retried attempt failed, the time of each phase, the time from the last byte to Done (the first snapshot
// after Downloading to the final one), and where the memory went (peak and present resident
// set, anonymous and file-backed), read from /proc/self/status.
// The heap is tuned as the program tunes it, so that the figures are the program's.
#include <chrono>
#include <fstream>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "api/record.hpp"
#include "circuit_breaker/breaker_registry.hpp"
#include "downloader/job.hpp"
#include "http/http_client.hpp"
#include "runtime/heap_tuning.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace velmora;

// The last path component of the URI, without query or fragment.
std::string file_name_of(std::string_view uri) {
    const auto end = uri.find_first_of("?#");
    if (end != std::string_view::npos) uri = uri.substr(0, end);
    const auto slash = uri.rfind('/');
    return std::string(slash == std::string_view::npos ? uri : uri.substr(slash + 1));
}

const char* label(DownloadStatus::Tag t) {
    switch (t) {
        case DownloadStatus::Tag::Done: return "Done";
        case DownloadStatus::Tag::Failed: return "Failed";
        case DownloadStatus::Tag::Cancelled: return "Cancelled";
        default: return "Unfinished";
    }
}

const char* phase_name(DownloadStatus::Tag t) {
    switch (t) {
        case DownloadStatus::Tag::Idle: return "probe";
        case DownloadStatus::Tag::Downloading: return "transfer";
        case DownloadStatus::Tag::Retrying: return "retry_wait";
        case DownloadStatus::Tag::Assembling: return "assembly";
        case DownloadStatus::Tag::Verifying: return "verification";
        default: return "other";
    }
}

// "VmHWM=… VmRSS=… RssAnon=… RssFile=…" in KiB, where the system reports them.
std::string memory_figures() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string out;
    for (const char* key : {"VmHWM:", "VmRSS:", "RssAnon:", "RssFile:", "RssShmem:"}) {
        status.clear();
        status.seekg(0);
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) != 0) continue;
            std::string value = line.substr(std::string(key).size());
            value.erase(0, value.find_first_not_of(" \t"));
            value = value.substr(0, value.find(' '));
            out += " " + std::string(key).substr(0, std::string(key).size() - 1) + "_KiB=" + value;
        }
    }
    return out;
}

bool is_final(DownloadStatus::Tag t) {
    return t == DownloadStatus::Tag::Done || t == DownloadStatus::Tag::Failed || t == DownloadStatus::Tag::Cancelled;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: download_driver <uri> <save_dir> [<sha512-hex>] [--size=<bytes>]\n");
        return 2;
    }
    tune_heap();
    const std::string uri = argv[1];
    Velmora580Download record;
    record.filename = file_name_of(uri);
    record.size = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        constexpr std::string_view size_flag = "--size=";
        if (arg.rfind(size_flag, 0) == 0) {
            record.size = std::stoll(std::string(arg.substr(size_flag.size())));
        } else {
            record.hash_sha512 = std::string(arg);
        }
    }

    auto runtime = Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "cannot create the runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    auto client = http::build_http_client();
    if (!client) {
        std::fprintf(stderr, "cannot build the HTTP client: %s\n", client.error().c_str());
        return 1;
    }
    EngineSettings engine;
    engine.client = *client;
    engine.breaker = std::make_shared<BreakerRegistry>();
    auto job = start_download(record, uri, argv[2], RepaintHook{}, runtime.value()->handle(), false, engine,
                              std::filesystem::path(argv[0]).filename().string());

    // Polled like the wizard does, a little more often; bounded at six hours. Time spent in
    // each phase (as far as 20 ms polling sees it) goes to the error stream.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::hours(6);
    auto phase_start = start;
    ProgressSnapshot last = job.snapshot();
    std::string phases;
    auto close_phase = [&](DownloadStatus::Tag tag) {
        const auto now = std::chrono::steady_clock::now();
        char line[64];
        std::snprintf(line, sizeof line, " %s=%.2fs", phase_name(tag),
                      std::chrono::duration<double>(now - phase_start).count());
        phases += line;
        phase_start = now;
    };
    std::chrono::steady_clock::time_point transfer_end{};
    while (!is_final(last.status.tag) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto next = job.snapshot();
        if (next.status.tag != last.status.tag) {
            close_phase(last.status.tag);
            // Why an attempt is retried: otherwise only its time shows.
            if (next.status.tag == DownloadStatus::Tag::Retrying && next.message) {
                std::fprintf(stderr, "retry: %s\n", next.message->c_str());
            }
            if (last.status.tag == DownloadStatus::Tag::Downloading) transfer_end = phase_start;
        }
        last = std::move(next);
    }
    const double after_transfer =
        transfer_end == std::chrono::steady_clock::time_point{}
            ? 0.0
            : std::chrono::duration<double>(std::chrono::steady_clock::now() - transfer_end).count();
    std::printf("%s%s%s\n", label(last.status.tag), last.message ? " " : "", last.message ? last.message->c_str() : "");
    std::fflush(stdout);
    std::fprintf(stderr, "phases:%s total=%.2fs last_byte_to_done=%.3fs\n", phases.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), after_transfer);
    std::fprintf(stderr, "memory:%s\n", memory_figures().c_str());
    return last.status.tag == DownloadStatus::Tag::Done ? 0 : 1;
}
