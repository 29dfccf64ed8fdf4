// A small subset of the WHATWG URL parser: scheme, authority and host, nothing else.
#include "api/url_host.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velmora {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hex digit, so callers test for >= 0 before using the result.
// Both letter cases count: 'F' folds to 'f' and yields 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    const char l = ascii_lower(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Code points that may not appear in any host.
bool forbidden_host_byte(unsigned char c) {
    // '%' is not in this list, so a non-special host keeps its percent escapes;
    // forbidden_domain_byte adds it for domains, which have been decoded by the time they are
    // checked.
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// ... and the further ones a domain may not hold.
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f; }

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound keeps s[i + 1] and s[i + 2] inside the text. A '%' without two hex digits
        // after it is copied as it stands, and parse_domain then refuses it. Decoding runs once:
        // "%2541" gives "%41", not "A".
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

void append_utf8(std::string& out, std::int32_t cp) {
    // The caller must pass a valid code point, as nothing is checked here. Example: 0xe9 is below
    // 0x800, so it becomes 0xc0 | 0x03 and 0x80 | 0x29, the bytes c3 a9.
    const auto u = static_cast<std::uint32_t>(cp);
    if (u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
    } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (u >> 18)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
    }
}

// Domain of a special URL: percent-decoded, ASCII-folded, checked for forbidden code points.
std::optional<std::string> parse_domain(std::string_view raw) {
    // Decoding comes first so that escaped bytes meet the same UTF-8, folding and forbidden-byte
    // checks as literal ones: "%45xample" ends as "example", while "a%2Fb" is refused for its '/'.
    const std::string decoded = percent_decode(raw);
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size();) {
        const auto d = decode_utf8(std::string_view(decoded).substr(i));
        if (!d.valid()) return std::nullopt;
        i += d.length;
        auto cp = static_cast<std::int32_t>(d.code_point);
        // Both folds must stand before the ASCII test, so that their results are lower-cased and
        // checked too. U+FF21 less 0xfee0 is 0x41, 'A', and is stored as 'a'; U+FF0F turns into
        // '/' and is refused.
        if (cp >= 0xff01 && cp <= 0xff5e) cp -= 0xfee0;  // full-width ASCII forms
        if (cp == 0x3002 || cp == 0xff61) cp = '.';      // ideographic full stops
        if (cp < 0x80) {
            const auto c = static_cast<unsigned char>(ascii_lower(static_cast<char>(cp)));
            if (forbidden_domain_byte(c)) return std::nullopt;
            out.push_back(static_cast<char>(c));
        } else {
            append_utf8(out, cp);
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> parse_ipv6(std::string_view raw) {
    // raw includes the brackets.
    if (raw.size() < 3 || raw.back() != ']') return std::nullopt;
    std::string out;
    for (const char c : raw) {
        // Only brackets, colons, dots and hex digits pass, so a zone suffix with '%' is refused.
        // Apart from lower-casing, the text is kept as written: "[2001:DB8::1]" gives
        // "[2001:db8::1]".
        if (!(c == '[' || c == ']' || c == ':' || c == '.' || hex_value(c) >= 0)) {
            return std::nullopt;
        }
        out.push_back(ascii_lower(c));
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view raw, bool special) {
    if (!raw.empty() && raw.front() == '[') return parse_ipv6(raw);
    if (!special) {
        // An opaque host is neither decoded nor lower-cased; it is returned byte for byte once no
        // forbidden byte is found.
        for (const char c : raw) {
            if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
        }
        return std::string(raw);
    }
    return parse_domain(raw);
}

// Splits "host[:port]" (credentials already removed) and checks the port.
std::optional<std::string_view> split_host_port(std::string_view hostport) {
    // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the port starts after the
    // ']', not at the first ':'.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < hostport.size(); ++i) {
        const char c = hostport[i];
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        if (c == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos) return hostport;
    // The port may be empty: "host:" passes the loop untouched and gives "host".
    const std::string_view port = hostport.substr(colon + 1);
    std::uint32_t value = 0;
    for (const char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value is at most 65535 before the next multiplication and
        // cannot overflow, however long the port text is.
        if (value > 65535) return std::nullopt;
    }
    return hostport.substr(0, colon);
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere.
std::string strip_url(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    // A copy is needed because characters are removed from the middle: "ht\ntps:" has to read as
    // "https:" before the scheme is split off.
    std::string input;
    input.reserve(url.size());
    for (const char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    return input;
}

// The scheme, lower-cased, and what follows its ':' (without a base URL, a URL must have one).
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view input) {
    if (input.empty() || !is_alpha(input.front())) return std::nullopt;
    std::size_t i = 1;
    while (i < input.size() &&
           (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.')) {
        ++i;
    }
    // The ':' must directly follow the scheme characters. Since '.' is one of them,
    // "example.com:80/x" reads as scheme "example.com" with "80/x" after it, which url_host then
    // rejects for want of "//".
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme.push_back(ascii_lower(input[k]));
    return std::pair{std::move(scheme), input.substr(i + 1)};
}

// Everything up to the first slash, '?' or '#'.
std::string_view up_to_path(std::string_view rest, bool special) {
    // A backslash ends the authority of a special URL only; in a non-special one it stays in the
    // text and parse_host refuses it.
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' && rest[end] != '#') ++end;
    return rest.substr(0, end);
}

// A file URL's host: empty for none and for "localhost".
std::optional<std::string> file_host(std::string_view rest) {
    if (rest.size() < 2 || !is_slash(rest[0], true) || !is_slash(rest[1], true)) return std::nullopt;
    const std::string_view raw = up_to_path(rest.substr(2), true);
    if (raw.empty()) return std::string();
    auto host = parse_host(raw, true);
    // Compared after parse_host, so "LOCALHOST" and "local%68ost" match as well.
    if (host && *host == "localhost") return std::string();
    return host;
}

// The host of "[credentials@]host[:port]".
std::optional<std::string> authority_host(std::string_view authority, bool special) {
    // The last '@' ends the credentials: in "a@b@host" the host is "host", not "b@host".
    // Credentials with nothing after them are refused.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    const auto hostpart = split_host_port(authority);
    if (!hostpart) return std::nullopt;
    // An empty host part is accepted only for a non-special scheme without a ':'. The size
    // comparison detects that ':', because split_host_port returns the whole text when it found
    // none.
    if (hostpart->empty()) {
        if (special) return std::nullopt;
        // A non-special URL with a port needs a host.
        if (hostpart->size() != authority.size()) return std::nullopt;
        return std::string();
    }
    return parse_host(*hostpart, special);
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
    const std::string input = strip_url(url);
    auto scheme = split_scheme(input);
    if (!scheme) return std::nullopt;
    std::string_view rest = scheme->second;
    // Handled before the special branch, because file_host needs the leading slashes that branch
    // would drop.
    if (scheme->first == "file") return file_host(rest);
    const bool special = is_special(scheme->first);
    if (special) {
        // Any run of slashes (forward or back) may stand before the authority.
        while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    } else {
        // Exactly two forward slashes are taken. Without them a non-special URL, such as
        // "mailto:x", has no authority and so no host.
        if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return std::nullopt;
        rest.remove_prefix(2);
    }
    return authority_host(up_to_path(rest, special), special);
}

}  // namespace velmora
