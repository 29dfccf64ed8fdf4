// The executable's folder and name on Windows, from the module path (which may be longer than MAX_PATH).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <string>

#include "wizard/save_dir.hpp"

namespace velmora {

namespace {

// The longest path Windows knows (in UTF-16 units), with room for the terminating zero.
constexpr DWORD LONGEST_PATH = 32768;

std::filesystem::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
        if (buf.size() >= LONGEST_PATH) return {};
        buf.resize(std::min<std::size_t>(buf.size() * 2, LONGEST_PATH));  // truncated: a larger buffer
    }
}

}  // namespace

std::filesystem::path executable_folder() {
    const auto exe = executable_path();
    if (exe.empty() || !exe.has_parent_path()) return ".";
    return exe.parent_path();
}

std::string executable_name() {
    const std::u8string name = executable_path().filename().u8string();
    return std::string(name.begin(), name.end());
}

}  // namespace velmora
