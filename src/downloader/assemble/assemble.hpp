// Chunk assembly: concatenates the part files in chunk order into the resume record's file,
// moves it to the final path and deletes the parts; run_assembly waits for that blocking job
// and turns its byte counts into Assembling snapshots.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/result.hpp"
#include "downloader/progress/progress_channel.hpp"
#include "errors/download_error.hpp"
#include "files/files.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace velmora {

// Each read from a part file asks for at most this much (one fixed buffer, whatever the size).
inline constexpr std::size_t ASSEMBLY_BUFFER_SIZE = 1048576;
// A count is reported each time the combined bytes grew by at least this much, plus a final one.
inline constexpr std::uint64_t ASSEMBLY_REPORT_STEP = 2097152;

// Receives the combined byte count; must not block (it stands for an unbounded channel).
using AssemblyCountSink = std::function<void(std::uint64_t)>;

// Blocking. Creates `target` (truncating it), copies at most chunk_sizes[i] bytes of parts[i]
// into it for each i in order, renames it to `output` (copy + delete across volumes), then
// deletes the parts. A part shorter than its chunk fails the assembly, so the output is never
// shorter than planned; bytes of a part beyond its chunk (left by another plan) are ignored.
// chunk_sizes must have one entry per part. Cancellation yields IoError::cancelled(). On any
// failure the parts stay where they are and the output path is untouched.
Result<void, IoError> assemble_parts(const std::filesystem::path& target,
                                     const std::vector<std::filesystem::path>& parts,
                                     const std::vector<std::uint64_t>& chunk_sizes,
                                     const std::filesystem::path& output,
                                     const CancellationToken& token, const AssemblyCountSink& counts);

// Runs assemble_parts on the runtime's blocking pool and publishes an Assembling snapshot per
// count and a final one with the total. Errors: Cancelled; AssemblyFailed with the I/O text, or
// with "assembly thread panicked: " + description when the job crashed.
boost::asio::awaitable<Result<void, DownloadError>> run_assembly(
    RuntimeHandle rt, std::filesystem::path temp_path, std::vector<std::filesystem::path> parts,
    std::vector<std::uint64_t> chunk_sizes, std::filesystem::path final_path,
    CancellationToken job_token, ProgressSender progress, RepaintHook repaint);

}  // namespace velmora
