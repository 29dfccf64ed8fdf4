// The executable's folder and name on POSIX systems, through /proc/self/exe.
#include "wizard/save_dir.hpp"

#include <system_error>

namespace velmora {

std::filesystem::path executable_folder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path()) return ".";
    return exe.parent_path();
}

std::string executable_name() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.filename().string();
}

}  // namespace velmora
