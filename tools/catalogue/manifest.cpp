// Line-based manifest parser: sections, key = value lines, comments and blank lines.
#include "manifest.hpp"

#include <array>

namespace velmora::tools {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Texts end up verbatim in the JSON catalogue, which must be UTF-8.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;  // truncated sequence
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        constexpr std::array<char32_t, 4> min_for_length{0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string at_line(int line, std::string_view what) {
    return "manifest line " + std::to_string(line) + ": " + std::string(what);
}

Result<void, std::string> check_complete(const ManifestEntry& e) {
    const std::array<std::pair<std::string_view, const std::string*>, 4> required{{
        {"code", &e.code}, {"version", &e.version}, {"group", &e.group},
        {"description", &e.description}}};
    for (const auto& [key, value] : required) {
        if (value->empty()) {
            return fail(at_line(e.line, "entry [" + e.filename + "] has no " + std::string(key) +
                                            " (required keys: code, version, group, description)"));
        }
    }
    return {};
}

}  // namespace

Result<std::vector<ManifestEntry>, std::string> parse_manifest(std::string_view text) {
    if (!valid_utf8(text)) return fail(std::string("manifest is not valid UTF-8 text"));

    std::vector<ManifestEntry> entries;
    int line_no = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto end = text.find('\n', pos);
        const auto raw = text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        ++line_no;

        const auto line = trim(raw);
        if (line.empty() || line.front() == '#') continue;

        if (line.front() == '[') {
            if (line.back() != ']') return fail(at_line(line_no, "section header must end with ']'"));
            if (!entries.empty()) {
                if (auto ok = check_complete(entries.back()); !ok) return fail(std::move(ok).error());
            }
            ManifestEntry e;
            e.filename = std::string(trim(line.substr(1, line.size() - 2)));
            e.line = line_no;
            if (e.filename.empty()) return fail(at_line(line_no, "empty file name in '[]'"));
            entries.push_back(std::move(e));
            continue;
        }

        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            return fail(at_line(line_no, "expected '[file name]' or 'key = value'"));
        }
        if (entries.empty()) {
            return fail(at_line(line_no, "'key = value' before the first '[file name]' section"));
        }
        const auto key = trim(line.substr(0, eq));
        const auto value = std::string(trim(line.substr(eq + 1)));
        for (const char c : value) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                return fail(at_line(line_no, "control character in the value of " + std::string(key)));
            }
        }
        auto& e = entries.back();
        std::string* field = nullptr;
        if (key == "code") field = &e.code;
        else if (key == "version") field = &e.version;
        else if (key == "group") field = &e.group;
        else if (key == "description") field = &e.description;
        else if (key == "date") {
            if (e.date) return fail(at_line(line_no, "date given twice for [" + e.filename + "]"));
            e.date = value;
            continue;
        } else {
            return fail(at_line(line_no, "unknown key '" + std::string(key) +
                                             "' (known: code, version, group, description, date)"));
        }
        if (!field->empty()) {
            return fail(at_line(line_no, std::string(key) + " given twice for [" + e.filename + "]"));
        }
        if (value.empty()) return fail(at_line(line_no, std::string(key) + " must not be empty"));
        *field = value;
    }
    if (!entries.empty()) {
        if (auto ok = check_complete(entries.back()); !ok) return fail(std::move(ok).error());
    }
    if (entries.empty()) return fail(std::string("manifest lists no installer files"));
    return entries;
}

}  // namespace velmora::tools
