// The texts the transfer and review screens derive from numbers: speed, times, percent, sizes,
// chunk values and status labels.
#pragma once

#include <cstdint>
#include <string>

#include "downloader/progress/progress.hpp"

namespace velmora {

// "<k> KB/s" below 1024 KiB/s, else "<m.m> MB/s"; the unit is chosen before rounding.
std::string speed_text(double bytes_per_second);
// "MM:SS" below an hour, "HH:MM:SS" from then on.
std::string elapsed_text(std::uint64_t seconds);
// "MM:SS" or "H:MM:SS" for a finite positive time, "--:--" otherwise.
std::string remaining_text(double eta_secs);
// Whole percent of done over total, 0 to 100, 0 when total is 0.
unsigned percent_of(std::uint64_t done, std::uint64_t total);
// "Size: <bytes> bytes  (<mb> MB)" with one decimal of MiB.
std::string size_line(std::int64_t size);
// The <mb> of size_line: the size in MiB with one decimal ("3.0").
std::string megabytes_text(std::int64_t size);
// Percent of one chunk, capped at 100 (a zero size counts as 1).
std::uint64_t chunk_value(const ChunkTelemetry& chunk);
std::string status_label(const DownloadStatus& status);

}  // namespace velmora
