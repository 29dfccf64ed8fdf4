// Measures the finishing steps on real files: hashing a file (hash_file) and the one-pass
// finishing step (combine_and_verify: combine the parts, hash them on the way, sync, check,
// name), each timed on its own, one line of figures per run.
//   finishing_bench hash <file> [sha512|sha256]
//   finishing_bench hash-from <file> <offset>                    (SHA-512 of the bytes from offset on:
//                                                                what is left to hash after chunk 0)
//   finishing_bench finish <output> <sha512-hex|-> <part>...   (the parts are consumed, as in a
//                                                               download; "-": no digest)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "digest/file_hashing.hpp"
#include "downloader/finish/finish_download.hpp"
#include "downloader/parts/paths.hpp"
#include "downloader/verify/verify.hpp"

namespace {

using namespace velmora;

// Runs one timed operation per process, chosen by the first argument, and prints its figures on
// standard output, with errors and usage going to standard error. Each run function takes a
// steady-clock start time, does its work and reads the elapsed seconds before it checks or prints
// anything about the result. The exit code is 0 on success, 1 when the operation fails and 2 for
// wrong arguments.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int usage() {
    std::fprintf(stderr,
                 "usage: finishing_bench hash <file> [sha512|sha256]\n"
                 "       finishing_bench hash-from <file> <offset>\n"
                 "       finishing_bench finish <output> <sha512-hex|-> <part>...\n");
    return 2;
}

int run_hash(const std::filesystem::path& file, const std::string& algorithm) {
    const auto t0 = std::chrono::steady_clock::now();
    // Any name other than "sha512" selects SHA-256, while the line printed at the end repeats the
    // name as it was typed.
    const auto chosen = algorithm == "sha512" ? DigestAlgorithm::Sha512 : DigestAlgorithm::Sha256;
    auto digest = hash_file(file, CancellationToken{}, chosen, [](std::uint64_t) {});
    const double secs = seconds_since(t0);
    if (!digest) {
        std::fprintf(stderr, "hash failed: %s\n", digest.error().text.c_str());
        return 1;
    }
    const auto bytes = std::filesystem::file_size(file);
    // MBps uses decimal megabytes: 500000000 bytes in 2 seconds print as 250.
    std::printf("hash %s bytes=%ju seconds=%.3f MBps=%.0f digest=%s\n", algorithm.c_str(),
                static_cast<std::uintmax_t>(bytes), secs, static_cast<double>(bytes) / 1e6 / secs,
                digest.value().c_str());
    return 0;
}

int run_hash_from(const std::filesystem::path& file, std::uint64_t offset) {
    // The clock starts before the file is opened, so opening and seeking are part of the measured
    // time, as they are in the whole-file run.
    const auto t0 = std::chrono::steady_clock::now();
    auto in = File::open_read(file);
    if (!in || !in->seek(offset)) {
        std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return 1;
    }
    auto hasher = make_hasher(DigestAlgorithm::Sha512);
    std::vector<std::byte> buffer(ASSEMBLY_BUFFER_SIZE);
    Hasher* const hashers[] = {hasher.get()};
    auto hashed = hash_file_blocks(*in, buffer, hashers, {});
    if (!hashed) return 1;
    const std::uint64_t bytes = *hashed;
    // The digest text is thrown away, but finishing the hash belongs to the work, so it happens
    // before the clock is read.
    static_cast<void>(hasher->finish_hex());
    const double secs = seconds_since(t0);
    std::printf("hash-from offset=%ju bytes=%ju seconds=%.3f\n", static_cast<std::uintmax_t>(offset),
                static_cast<std::uintmax_t>(bytes), secs);
    return 0;
}

int run_finish(const std::filesystem::path& output, const std::string& sha512,
               std::vector<std::filesystem::path> parts) {
    // The sizes are taken while the part files still exist and before the list is moved into the
    // plan; the finishing step consumes the files. Measuring them stays outside the timed section.
    const auto sizes = measure_parts(parts);
    std::uint64_t total = 0;
    for (auto s : sizes) total += s;
    // A bare file name such as "w.exe" has an empty parent path, so the current directory is used
    // instead.
    const auto dir = output.parent_path().empty() ? std::filesystem::path(".") : output.parent_path();
    FinishPlan plan{
        .layout = download_layout(dir, output.filename().string()), .parts = std::move(parts), .chunk_sizes = sizes};
    // With "-" the plan's digest stays as it was default-built, and no expected value is handed to
    // the finishing step.
    if (sha512 != "-") plan.digest = DigestCheck{DigestAlgorithm::Sha512, sha512};
    auto [sender, receiver] = ProgressChannel::make();
    const ProgressPublisher progress{sender, RepaintHook{}};
    const auto t0 = std::chrono::steady_clock::now();
    // The empty HashedPrefix means no hashing done earlier is passed in, so the figure covers the
    // whole output.
    auto r = combine_and_verify(plan, HashedPrefix{}, CancellationToken{}, progress);
    const double secs = seconds_since(t0);
    if (!r) {
        std::fprintf(stderr, "finishing failed: %s\n", r.error().display().c_str());
        return 1;
    }
    std::printf("finish parts=%zu bytes=%ju seconds=%.3f MBps=%.0f\n", plan.parts.size(),
                static_cast<std::uintmax_t>(total), secs, static_cast<double>(total) / 1e6 / secs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    // The check on argc above guarantees argv[2]; the algorithm is optional and falls back to
    // SHA-512.
    if (mode == "hash") return run_hash(argv[2], argc > 3 ? argv[3] : "sha512");
    if (mode == "hash-from" && argc == 4) return run_hash_from(argv[2], std::stoull(argv[3]));
    if (mode == "finish" && argc >= 5) {
        // The parts run from the fifth argument to the end, in command-line order. With argc at
        // least 5 there is at least one.
        std::vector<std::filesystem::path> parts(argv + 4, argv + argc);
        return run_finish(argv[2], argv[3], std::move(parts));
    }
    return usage();
}
