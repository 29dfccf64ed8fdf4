// Where downloads are saved: the folder that holds the running program, and that program's own
// file name, which a download must not take. One implementation per platform (save_dir_posix.cpp,
// save_dir_windows.cpp), chosen by CMake.
#pragma once

#include <filesystem>
#include <string>

namespace velmora {

// The executable's folder (/proc/self/exe on Linux, the module path on Windows); "." when the
// path or its parent cannot be found.
std::filesystem::path executable_folder();

// The executable's file name in UTF-8 (e.g. "velmora580-downloader.exe"); empty when it cannot
// be found.
std::string executable_name();

}  // namespace velmora
