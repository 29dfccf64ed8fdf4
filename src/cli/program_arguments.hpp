// The program's arguments in UTF-8, whatever the platform hands main: on Windows the command line
// is read again in UTF-16 (main's argv is in the ANSI code page, which cannot hold every name).
// Also the one conversion of such an argument to a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

// The arguments after the program's name.
std::vector<std::string> program_arguments(int argc, char** argv);

// The path a UTF-8 argument names.
std::filesystem::path path_from_utf8(std::string_view utf8);
// A path as UTF-8 text, for messages.
std::string utf8_of(const std::filesystem::path& path);

}  // namespace velmora::cli
