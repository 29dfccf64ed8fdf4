// Scratch directories for the finishing tests: a fresh directory per test, and a small tmpfs
// mount for the full-disk and cross-volume cases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// A new empty directory, removed with its contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A tmpfs of `bytes` mounted on a fresh directory, unmounted when the object goes away.
// mounted() is false (with why()) where mounting is not allowed.
class TmpfsMount {
public:
    explicit TmpfsMount(std::uint64_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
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
std::vector<char> read_file(const std::filesystem::path& p);

}  // namespace velmora::testing
