// Splitting http(s) URLs and resolving redirect locations (RFC 3986, section 5.2).
#include "http/http_url.hpp"

#include <vector>

#include "common/ascii.hpp"

namespace velmora::http {

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// The cast to unsigned char matters: where char is signed, a byte above 0x7f would be negative and
// count as a control character. Such bytes pass here and are dealt with when the target is built.
bool has_forbidden_char(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return true;
    }
    return false;
}

// The scheme of an absolute reference ("http" for "HTTP://x"), nothing for a relative one.
std::optional<std::string> scheme_of(std::string_view ref) {
    // A colon counts only when nothing but scheme characters precede it, so "a/b:c" stops at the
    // slash and is relative. "localhost:80" does yield the scheme "localhost", which
    // parse_http_url then refuses.
    if (ref.empty() || !is_alpha(ref[0])) return std::nullopt;
    for (std::size_t i = 1; i < ref.size(); ++i) {
        if (ref[i] == ':') {
            std::string s;
            for (char c : ref.substr(0, i)) s.push_back(ascii_lower(c));
            return s;
        }
        if (!is_scheme_char(ref[i])) return std::nullopt;
    }
    return std::nullopt;
}

std::string encode_high_bytes(std::string_view s) {
    return percent_encode_if(s, [](unsigned char c) { return c < 0x80; });
}

// Host and port of an authority ("user@host:port"); false when unusable.
bool split_authority(std::string_view authority, bool secure, HttpUrl& out) {
    // The last '@' ends the user part, so an '@' inside a password does not become part of the
    // host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first because the colons of an IPv6 literal are not port separators:
    // "[::1]:8080" gives host "::1" and port "8080". After the bracket only a colon or the end may
    // follow.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    out.host = std::string(host);
    out.port = secure ? 443 : 80;
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port.empty()) {
        // Five digits at most keep the sum below 100000, so it cannot overflow before the range
        // check; "70000" is refused there.
        if (port.size() > 5) return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return false;
        out.port = static_cast<std::uint16_t>(value);
    }
    return true;
}

// RFC 3986 5.2.4: removes "." and ".." segments from an absolute path.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    bool trailing_slash = false;
    std::size_t i = 0;
    // The bound is inclusive so that a path ending in '/' still yields its last, empty segment:
    // "/a/" becomes "", "a", "" and is joined back unchanged.
    while (i <= path.size()) {
        const auto next = path.find('/', i);
        const std::string_view seg = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
        const bool last = next == std::string_view::npos;
        if (seg == ".") {
            trailing_slash = last;
        } else if (seg == "..") {
            // The first kept segment is the empty one before the leading slash. It is never
            // popped, so "/../x" gives "/x" instead of climbing above the root.
            if (kept.size() > 1) kept.pop_back();
            trailing_slash = last;
        } else {
            kept.push_back(seg);
            trailing_slash = false;
        }
        if (last) break;
        i = next + 1;
    }
    std::string out;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out.push_back('/');
        out += kept[k];
    }
    // A dot segment at the end names a directory, so its slash stays: "/a/b/.." gives "/a/".
    if (trailing_slash) out.push_back('/');
    if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
    return out;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    if (url.empty() || has_forbidden_char(url)) return std::nullopt;
    auto scheme = scheme_of(url);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    // Lower-casing keeps the length, so the scheme's size also measures the original text; the
    // extra one skips the colon.
    std::string_view rest = url.substr(scheme->size() + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    // The fragment goes before the authority is measured, otherwise a '/' or '?' inside it could
    // be taken for the start of the path.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto auth_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, auth_end);
    std::string_view path_query = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

    HttpUrl out;
    out.scheme = *scheme;
    if (!split_authority(authority, out.secure(), out)) return std::nullopt;
    out.target = encode_high_bytes(path_query);
    if (out.target.empty() || out.target.front() == '?') out.target.insert(out.target.begin(), '/');
    // The text must end with exactly the target: resolve_location cuts that many characters off to
    // get the origin.
    out.text = out.scheme + "://" + std::string(authority) + out.target;
    return out;
}

std::optional<HttpUrl> resolve_location(const HttpUrl& base, std::string_view raw_location) {
    // Surrounding blanks are not part of the reference; inner spaces are sent encoded, as
    // libcurl follows such locations.
    raw_location = ascii_trim(raw_location, " \t");
    // The views below point into this string, so it has to live until the function returns.
    std::string encoded;
    for (char c : raw_location) {
        if (c == ' ') {
            encoded += "%20";
        } else {
            encoded.push_back(c);
        }
    }
    const std::string_view location = encoded;
    if (location.empty() || has_forbidden_char(location)) return std::nullopt;
    // An absolute location ignores the base. Other schemes, such as "mailto:", end here as
    // nothing.
    if (scheme_of(location)) return parse_http_url(location);

    const std::string origin = base.text.substr(0, base.text.size() - base.target.size());
    if (location.substr(0, 2) == "//") return parse_http_url(base.scheme + ":" + std::string(location));

    std::string_view ref = location;
    if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
    const std::string_view base_target = base.target;
    const auto base_q = base_target.find('?');
    const std::string_view base_path = base_target.substr(0, base_q);

    // Empty after its fragment is gone, the reference means the base itself, query included.
    if (ref.empty()) return parse_http_url(origin + std::string(base_target));
    // A bare query replaces the base's query and keeps its path.
    if (ref.front() == '?') return parse_http_url(origin + std::string(base_path) + std::string(ref));

    const auto ref_q = ref.find('?');
    const std::string_view ref_path = ref.substr(0, ref_q);
    const std::string_view ref_query = ref_q == std::string_view::npos ? std::string_view() : ref.substr(ref_q);
    std::string merged;
    // The path cannot be empty here, since empty and query-only references have already returned,
    // so front() is valid.
    if (ref_path.front() == '/') {
        merged = std::string(ref_path);
    } else {
        // The base's last segment is replaced: "c" against "/a/b?x" gives "/a/c". The query was
        // split off first, so slashes in it do not count.
        merged = std::string(base_path.substr(0, base_path.rfind('/') + 1));
        merged += ref_path;
    }
    // Only the path loses its dot segments; a ".." in the query is data. Parsing the result again
    // applies the same checks as for any other URL.
    return parse_http_url(origin + remove_dot_segments(merged) + std::string(ref_query));
}

}  // namespace velmora::http
