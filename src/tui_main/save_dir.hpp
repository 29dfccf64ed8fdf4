// Where downloads are saved: the folder that holds the running program. One implementation per
// platform (save_dir_posix.cpp, save_dir_windows.cpp), chosen by CMake.
#pragma once

#include <filesystem>

namespace velmora {

// The executable's folder (/proc/self/exe on Linux, the module path on Windows); "." when the
// path or its parent cannot be found.
std::filesystem::path executable_folder();

}  // namespace velmora
