// Where a download lives in the save directory: the final file, the part file of each chunk and
// the resume record, all named after the catalogue's filename; measuring the part files. Plain
// blocking functions: call them off the runtime's worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "files/files.hpp"

namespace velmora {

// The name the program is built as; a download must never take it (see target_file_name).
inline constexpr std::string_view BUILT_PROGRAM_NAME = "velmora580-downloader";

// The final path component of `filename`. '/' and '\\' both separate components and a leading
// drive prefix ("C:") is dropped, because the catalogue is written for Windows; trailing
// separators are ignored. A final component that Windows would not take as a plain file of that
// name in the save folder is unusable: empty, "." or "..", one holding ':' (another drive
// prefix, an alternate data stream) or any of <>"|?* or a control character, one ending in a dot
// or a space (Windows drops those), or a device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and
// their superscript-digit forms, CONIN$, CONOUT$; in any letter case, also with an extension).
// So is a name the program itself would load or be replaced by, since downloads land next to
// it: any ".dll", and, for the program's own name P (the running executable's file name
// `program_name` and BUILT_PROGRAM_NAME, each with and without ".exe"), P, P.exe, P.local,
// P.manifest, P.exe.local and P.exe.manifest; letter case does not matter. An unusable name
// gives fallback_file_name(filename). The rules are the same on every platform.
std::string target_file_name(std::string_view filename, std::string_view program_name);

// "download-<8 hex digits>.bin": a harmless name derived from the whole catalogue filename, so
// that two unusable names do not share one file and a later run finds the same parts again.
std::string fallback_file_name(std::string_view filename);

// save_dir / target
std::filesystem::path final_file_path(const std::filesystem::path& save_dir, std::string_view target);
// save_dir / (target + ".download_info"); also the temporary output of assembly.
std::filesystem::path resume_record_path(const std::filesystem::path& save_dir, std::string_view target);
// save_dir / (target + ".assembling"): the combined file under its temporary name, until it
// has been verified.
std::filesystem::path assembling_file_path(const std::filesystem::path& save_dir, std::string_view target);
// save_dir / (target + ".part" + index), index in decimal from 0.
std::filesystem::path part_file_path(const std::filesystem::path& save_dir, std::string_view target,
                                     std::uint64_t index);
// part_file_path for 0 .. count-1, in chunk order.
std::vector<std::filesystem::path> part_file_paths(const std::filesystem::path& save_dir, std::string_view target,
                                                   std::uint64_t count);

// Every path of one download, built once per job from the save directory and the target name,
// and handed on whole, so no step builds a name of its own.
struct DownloadLayout {
    std::filesystem::path save_dir{};
    std::string target;                  // the final file's name (target_file_name)
    std::filesystem::path final_file{};  // final_file_path
    std::filesystem::path record{};      // resume_record_path
    std::filesystem::path assembling{};  // assembling_file_path

    // part_file_path(save_dir, target, index) and part_file_paths(save_dir, target, count).
    std::filesystem::path part(std::uint64_t index) const;
    std::vector<std::filesystem::path> parts(std::uint64_t count) const;
};

DownloadLayout download_layout(const std::filesystem::path& save_dir, std::string_view target);

// One length per path, in order (length_or_zero: 0 for a file that is missing or cannot be
// queried).
std::vector<std::uint64_t> measure_parts(const std::vector<std::filesystem::path>& paths);

}  // namespace velmora
