// Measures the finishing steps on real files: hashing a file (hash_file) and combining part
// files into one (assemble_parts), each timed on its own, one line of figures per run.
//   finishing_bench hash <file> [sha512|sha256]
//   finishing_bench assemble <output> <part>...      (the parts are consumed, as in a download)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "downloader/assemble/assemble.hpp"
#include "downloader/paths.hpp"
#include "downloader/verify/verify.hpp"

namespace {

using namespace velmora;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int usage() {
    std::fprintf(stderr,
                 "usage: finishing_bench hash <file> [sha512|sha256]\n"
                 "       finishing_bench assemble <output> <part>...\n");
    return 2;
}

int run_hash(const std::filesystem::path& file, const std::string& algorithm) {
    const auto t0 = std::chrono::steady_clock::now();
    auto digest = hash_file(file, CancellationToken{}, algorithm, [](std::uint64_t) {});
    const double secs = seconds_since(t0);
    if (!digest) {
        std::fprintf(stderr, "hash failed: %s\n", digest.error().text.c_str());
        return 1;
    }
    const auto bytes = std::filesystem::file_size(file);
    std::printf("hash %s bytes=%ju seconds=%.3f MBps=%.0f digest=%s\n", algorithm.c_str(),
                static_cast<std::uintmax_t>(bytes), secs, static_cast<double>(bytes) / 1e6 / secs,
                digest.value().c_str());
    return 0;
}

int run_assemble(const std::filesystem::path& output, std::vector<std::filesystem::path> parts) {
    const auto sizes = measure_parts(parts);
    std::uint64_t total = 0;
    for (auto s : sizes) total += s;
    std::filesystem::path target = output;
    target += ".download_info";
    const auto t0 = std::chrono::steady_clock::now();
    auto r = assemble_parts(target, parts, sizes, output, CancellationToken{}, [](std::uint64_t) {});
    const double secs = seconds_since(t0);
    if (!r) {
        std::fprintf(stderr, "assembly failed: %s\n", r.error().text.c_str());
        return 1;
    }
    std::printf("assemble parts=%zu bytes=%ju seconds=%.3f MBps=%.0f\n", parts.size(),
                static_cast<std::uintmax_t>(total), secs, static_cast<double>(total) / 1e6 / secs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    if (mode == "hash") return run_hash(argv[2], argc > 3 ? argv[3] : "sha512");
    if (mode == "assemble" && argc >= 4) {
        std::vector<std::filesystem::path> parts(argv + 3, argv + argc);
        return run_assemble(argv[2], std::move(parts));
    }
    return usage();
}
