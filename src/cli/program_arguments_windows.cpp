// The Windows command line read again as UTF-16 (GetCommandLineW, split by CommandLineToArgvW the
// way the C runtime splits it), and paths converted from and to UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include "cli/program_arguments.hpp"
#include "common/windows_text.hpp"

namespace velmora::cli {

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Cannot happen short of running out of memory: main's own, in the ANSI code page.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return args;
    }
    for (int i = 1; i < count; ++i) args.push_back(windows::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(windows::widen(utf8)); }

std::string utf8_of(const std::filesystem::path& path) { return windows::narrow(path.native()); }

}  // namespace velmora::cli
