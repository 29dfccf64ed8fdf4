// Scratch folders and file helpers shared by the tests: a fresh folder per test, whole-file reads
// and writes, deterministic content, and a small tmpfs mount for the full-disk and cross-volume
// cases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test_support {

// A new empty folder under the system's temporary folder, named `prefix` plus a unique suffix,
// removed with its contents when the object goes away.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "velmora-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A tmpfs of `bytes` mounted on a fresh folder (or over an existing one), unmounted when the
// object goes away. mounted() is false (with why()) where mounting is not allowed.
class TmpfsMount {
public:
    explicit TmpfsMount(std::uint64_t bytes);
    TmpfsMount(const std::filesystem::path& over, std::uint64_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return path_; }

private:
    void mount(std::uint64_t bytes);

    std::optional<TempDir> own_;
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string why_;
};

// The system's text for opening a file that does not exist, and for creating one in a folder
// that does not exist ("No such file or directory" for both on Linux; two texts on Windows).
std::string missing_file_text();
std::string missing_folder_text();

// Deterministic content: byte k of the result is derived from seed and k.
std::vector<char> pattern(std::size_t size, unsigned seed);
void write_file(const std::filesystem::path& p, const std::vector<char>& bytes);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// The whole file ("" or empty when it cannot be read).
std::string read_file(const std::filesystem::path& p);
std::vector<char> read_bytes(const std::filesystem::path& p);

}  // namespace velmora::test_support
