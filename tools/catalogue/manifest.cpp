// Line-based manifest parser: sections, key = value lines, comments and blank lines.
#include "manifest.hpp"

#include <array>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace velmora::tools {
namespace {

// Blanks around sections, keys and values; lines are already split at '\n'.
std::string_view trim(std::string_view s) { return ascii_trim(s, " \t\r"); }

std::string at_line(int line, std::string_view what) {
    return "manifest line " + std::to_string(line) + ": " + std::string(what);
}

// Runs once a section is over, since its keys may come in any order. It reports the first missing
// key in the order of the table, at the section header's line. The date is optional and so not in
// the table.
Result<void, std::string> check_complete(const ManifestEntry& e) {
    const std::array<std::pair<std::string_view, const std::string*>, 4> required{
        {{"code", &e.code}, {"version", &e.version}, {"group", &e.group}, {"description", &e.description}}};
    for (const auto& [key, value] : required) {
        if (value->empty()) {
            return fail(at_line(e.line, "entry [" + e.filename + "] has no " + std::string(key) +
                                            " (required keys: code, version, group, description)"));
        }
    }
    return {};
}

// One "key = value" line of the entry `e`.
Result<void, std::string> set_key(ManifestEntry& e, std::string_view key, const std::string& value, int line_no) {
    // Tabs are allowed inside a value, other bytes below 0x20 are not. The check comes before the
    // key is looked up, so it covers the date too.
    for (const char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            return fail(at_line(line_no, "control character in the value of " + std::string(key)));
        }
    }
    // The four required keys share the duplicate and empty checks below through this pointer; date
    // returns early from its own branch.
    std::string* field = nullptr;
    if (key == "code")
        field = &e.code;
    else if (key == "version")
        field = &e.version;
    else if (key == "group")
        field = &e.group;
    else if (key == "description")
        field = &e.description;
    else if (key == "date") {
        // The optional itself records that a date was given, so even an empty "date =" counts and
        // a second one is refused.
        if (e.date) return fail(at_line(line_no, "date given twice for [" + e.filename + "]"));
        e.date = value;
        return {};
    } else {
        return fail(at_line(line_no,
                            "unknown key '" + std::string(key) + "' (known: code, version, group, description, date)"));
    }
    // A non-empty field means the key was already set. This works because empty values are refused
    // just below and never stored.
    if (!field->empty()) {
        return fail(at_line(line_no, std::string(key) + " given twice for [" + e.filename + "]"));
    }
    if (value.empty()) return fail(at_line(line_no, std::string(key) + " must not be empty"));
    *field = value;
    return {};
}

}  // namespace

Result<std::vector<ManifestEntry>, std::string> parse_manifest(std::string_view text) {
    // Texts end up verbatim in the JSON catalogue, which must be UTF-8.
    if (!is_valid_utf8(text)) return fail(std::string("manifest is not valid UTF-8 text"));

    std::vector<ManifestEntry> entries;
    int line_no = 0;
    std::size_t pos = 0;
    // Ends once pos passes text.size(). For "a\nb" (size 3) pos goes 0, 2, 4. Text ending in a
    // newline gives one more, empty line, which is skipped.
    while (pos <= text.size()) {
        const auto end = text.find('\n', pos);
        const auto raw = text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        // Counted before blank lines and comments are skipped, so the numbers match what an editor
        // shows.
        ++line_no;

        const auto line = trim(raw);
        if (line.empty() || line.front() == '#') continue;

        if (line.front() == '[') {
            // This also refuses a lone "[", so the line has at least two characters when the
            // brackets are cut off below.
            if (line.back() != ']') return fail(at_line(line_no, "section header must end with ']'"));
            // A new header closes the section before it, so that one must be complete by now.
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

        // Splits at the first "=", so "description = a=b" has the value "a=b". A "#" starts a
        // comment only at the start of a line; after a value it is part of the value.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            return fail(at_line(line_no, "expected '[file name]' or 'key = value'"));
        }
        // Keys apply to the latest section, and entries.back() needs one to exist.
        if (entries.empty()) {
            return fail(at_line(line_no, "'key = value' before the first '[file name]' section"));
        }
        const auto key = trim(line.substr(0, eq));
        const auto value = std::string(trim(line.substr(eq + 1)));
        if (auto ok = set_key(entries.back(), key, value, line_no); !ok) return fail(std::move(ok).error());
    }
    // No header follows the last section, so it is checked here.
    if (!entries.empty()) {
        if (auto ok = check_complete(entries.back()); !ok) return fail(std::move(ok).error());
    }
    if (entries.empty()) return fail(std::string("manifest lists no installer files"));
    return entries;
}

}  // namespace velmora::tools
