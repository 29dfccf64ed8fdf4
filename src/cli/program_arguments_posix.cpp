// POSIX systems pass the arguments as bytes, UTF-8 in every locale the program is meant for, and
// paths are those bytes.
#include "cli/program_arguments.hpp"

namespace velmora::cli {

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

}  // namespace velmora::cli
