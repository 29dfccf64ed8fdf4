// Scratch directories and file helpers for the finishing tests.
#include "temp_dir.hpp"

#include "files/files.hpp"

#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace velmora::testing {

// Gives the finishing tests disposable directories, a size-limited tmpfs, the system's own error
// texts to compare against, and reproducible file content. TmpfsMount mounts over the directory of
// the TempDir it owns, so its destructor body has to unmount before that member is destroyed and
// deletes the folder. Setup failures differ: a missing temporary folder throws, while a refused
// mount is only recorded for the test to query.
TempDir::TempDir() {
    std::random_device entropy;
    // create_directory returns false for a name that already exists, so a collision draws another
    // number instead of sharing a directory.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        auto p = std::filesystem::temp_directory_path() / ("finishing-" + std::to_string(entropy()));
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) path_ = std::move(p);
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TmpfsMount::TmpfsMount(std::uint64_t bytes) {
#if defined(__linux__)
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    }
#else
    static_cast<void>(bytes);
    why_ = "no tmpfs on this system";
#endif
}

TmpfsMount::~TmpfsMount() {
#if defined(__linux__)
    // MNT_DETACH takes the mount out of the tree even while files on it are open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
#endif
}

std::string missing_file_text() {
#ifdef _WIN32
    return IoError::from_os_error(2).text;  // ERROR_FILE_NOT_FOUND
#else
    return IoError::from_os_error(ENOENT).text;
#endif
}

std::string missing_folder_text() {
#ifdef _WIN32
    return IoError::from_os_error(3).text;  // ERROR_PATH_NOT_FOUND
#else
    return IoError::from_os_error(ENOENT).text;
#endif
}

std::vector<char> pattern(std::size_t size, unsigned seed) {
    std::vector<char> out(size);
    // Adding 1 gives seed 0 a nonzero start; the xorshift steps below would never leave zero.
    std::uint32_t x = 2654435761u * (seed + 1);
    for (std::size_t k = 0; k < size; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[k] = static_cast<char>(x & 0xff);
    }
    return out;
}

void write_file(const std::filesystem::path& p, const std::vector<char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    write_file(p, std::vector<char>(bytes.begin(), bytes.end()));
}

std::vector<char> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened gives an empty vector, just like an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmora::testing
