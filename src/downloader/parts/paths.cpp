// Names and places of the final file, the part files and the resume record; measuring the parts.
#include "downloader/parts/paths.hpp"

#include "common/ascii.hpp"

namespace velmora {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::filesystem::path in_dir(const std::filesystem::path& dir, const std::string& name) {
    // Built from a plain file name, never parsed as a path, so it stays a direct child of dir.
    // The name is UTF-8: the char8_t form says so on every platform (Windows would otherwise
    // read it in the ANSI code page).
    return dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// Names Windows opens as devices in every folder, whatever follows their first dot.
bool is_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const std::string upper = ascii_upper(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return true;
    }
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
           digit == "\xC2\xB3";  // ¹ ² ³
}

bool ends_with_folded(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view without_exe(std::string_view name) {
    return ends_with_folded(name, ".exe") ? name.substr(0, name.size() - 4) : name;
}

// True when `name` is `program` itself or a file the Windows loader reads beside it.
bool belongs_to_program(std::string_view name, std::string_view program) {
    if (program.empty()) return false;
    const std::string stem(without_exe(program));
    for (const std::string_view suffix : {"", ".exe", ".local", ".manifest", ".exe.local", ".exe.manifest"}) {
        if (ascii_iequals(name, stem + std::string(suffix))) return true;
    }
    return false;
}

// A library the program would load at its next start (the loader searches its own folder
// first), or the program itself and its loader side files.
bool is_program_file(std::string_view name, std::string_view program_name) {
    return ends_with_folded(name, ".dll") || belongs_to_program(name, BUILT_PROGRAM_NAME) ||
           belongs_to_program(name, program_name);
}

bool is_usable_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    return !is_device_name(name);
}

}  // namespace

std::string fallback_file_name(std::string_view filename) {
    // FNV-1a (32 bits): fixed by its definition, so the name is the same in every build and run.
    std::uint32_t hash = 2166136261u;
    for (const char c : filename) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "download-";
    for (int shift = 28; shift >= 0; shift -= 4) name.push_back(digits[(hash >> shift) & 0xFu]);
    return name + ".bin";
}

std::string target_file_name(std::string_view filename, std::string_view program_name) {
    std::string_view s = filename;
    if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') s.remove_prefix(2);
    while (!s.empty() && is_separator(s.back())) s.remove_suffix(1);
    std::size_t cut = s.size();
    while (cut > 0 && !is_separator(s[cut - 1])) --cut;
    const std::string_view last = s.substr(cut);
    if (!is_usable_name(last) || is_program_file(last, program_name)) return fallback_file_name(filename);
    return std::string(last);
}

std::filesystem::path final_file_path(const std::filesystem::path& save_dir, std::string_view target) {
    return in_dir(save_dir, std::string(target));
}

std::filesystem::path resume_record_path(const std::filesystem::path& save_dir, std::string_view target) {
    return in_dir(save_dir, std::string(target) + ".download_info");
}

std::filesystem::path assembling_file_path(const std::filesystem::path& save_dir, std::string_view target) {
    return in_dir(save_dir, std::string(target) + ".assembling");
}

std::filesystem::path part_file_path(const std::filesystem::path& save_dir, std::string_view target,
                                     std::uint64_t index) {
    return in_dir(save_dir, std::string(target) + ".part" + std::to_string(index));
}

std::vector<std::filesystem::path> part_file_paths(const std::filesystem::path& save_dir, std::string_view target,
                                                   std::uint64_t count) {
    std::vector<std::filesystem::path> out;
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(part_file_path(save_dir, target, i));
    return out;
}

std::filesystem::path DownloadLayout::part(std::uint64_t index) const {
    return part_file_path(save_dir, target, index);
}

std::vector<std::filesystem::path> DownloadLayout::parts(std::uint64_t count) const {
    return part_file_paths(save_dir, target, count);
}

DownloadLayout download_layout(const std::filesystem::path& save_dir, std::string_view target) {
    return DownloadLayout{.save_dir = save_dir,
                          .target = std::string(target),
                          .final_file = final_file_path(save_dir, target),
                          .record = resume_record_path(save_dir, target),
                          .assembling = assembling_file_path(save_dir, target)};
}

std::vector<std::uint64_t> measure_parts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(paths.size());
    for (const auto& p : paths) lengths.push_back(length_or_zero(p));
    return lengths;
}

}  // namespace velmora
