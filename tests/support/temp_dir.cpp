// Scratch folders and file helpers shared by the tests.
#include "temp_dir.hpp"

#include "files/files.hpp"

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace velmora::test_support {

namespace {

// As root the whole test process works in a mount namespace of its own, entered before any
// thread exists: a tmpfs mounted by a test disappears with the process, even when the process
// is killed half way. Without it nothing is mounted at all.
// Windows has no tmpfs: there the cases that need one are skipped.
#if defined(__linux__)
const bool private_mounts = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();
const char* const no_mount_reason = "cannot mount a tmpfs here (needs root and a mount namespace of its own)";
#else
const bool private_mounts = false;
const char* const no_mount_reason = "no tmpfs on this system";
#endif

}  // namespace

TempDir::TempDir(std::string_view prefix) {
    // create_directory fails on an existing name, so the folder is new and ours (no mkdtemp on
    // Windows).
    std::random_device entropy;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        auto p = base / (std::string(prefix) + std::to_string(entropy()));
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) path_ = std::move(p);
    }
    if (path_.empty()) throw std::runtime_error("cannot create a folder under " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TmpfsMount::TmpfsMount(std::uint64_t bytes) : own_(std::in_place, "velmora-tmpfs-") {
    path_ = own_->path();
    mount(bytes);
}

TmpfsMount::TmpfsMount(const std::filesystem::path& over, std::uint64_t bytes) : path_(over) { mount(bytes); }

void TmpfsMount::mount(std::uint64_t bytes) {
    if (!private_mounts) {
        why_ = no_mount_reason;
        return;
    }
#if defined(__linux__)
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    }
#else
    static_cast<void>(bytes);
#endif
}

TmpfsMount::~TmpfsMount() {
#if defined(__linux__)
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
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
    write_file(p, std::string_view(bytes.data(), bytes.size()));
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<char> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmora::test_support
