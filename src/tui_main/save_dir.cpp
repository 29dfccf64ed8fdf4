// The executable's folder, found through the operating system.
#include "tui_main/save_dir.hpp"

#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {
namespace {

// Asks the system for the running program's path and strips the file name; failures become an
// empty path, which turns into the current directory.
std::filesystem::path executable_path() {
#ifdef _WIN32
    std::vector<wchar_t> buf(MAX_PATH);
    for (int round = 0; round < 8; ++round) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A truncated result fills the whole buffer, so only a smaller count proves the path
        // complete. Eight rounds reach 33280 characters.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);  // truncated: try a larger buffer
    }
    return {};
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
#endif
}

}  // namespace

std::filesystem::path executable_folder() {
    const auto exe = executable_path();
    if (exe.empty() || !exe.has_parent_path()) return ".";
    return exe.parent_path();
}

}  // namespace velmora
