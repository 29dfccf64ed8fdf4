// The texts of --help and --version.
#pragma once

#include <string>

namespace velmora::cli {

// The usage text, options, products and exit statuses; ends with a line feed.
std::string help_text();
// "Velmora 580 Downloader <version>" and a line feed.
std::string version_text();

}  // namespace velmora::cli
