// The exit statuses of the command line (--help and the README list them for users). Without
// arguments the program keeps its own: 0, or 101 when it cannot start.
#pragma once

namespace velmora::cli {

inline constexpr int EXIT_DONE = 0;           // the file is there (verified when a digest is published)
inline constexpr int EXIT_FAILED = 1;         // the download failed
inline constexpr int EXIT_USAGE = 2;          // wrong usage: nothing was fetched or touched
inline constexpr int EXIT_CATALOGUE = 3;      // the catalogue could not be fetched or decoded
inline constexpr int EXIT_DIGEST = 4;         // the downloaded file failed its digest check
inline constexpr int EXIT_INTERRUPTED = 130;  // Ctrl+C, Ctrl+Break, SIGTERM, the console closed

}  // namespace velmora::cli
