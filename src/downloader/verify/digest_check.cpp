// The digest choice and the form a digest must have.
#include "downloader/verify/digest_check.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace velmora {

namespace {

// The hex length of each algorithm's digest.
constexpr std::size_t SHA512_HEX_DIGITS = 128;
constexpr std::size_t SHA256_HEX_DIGITS = 64;

std::size_t hex_digits(DigestAlgorithm algorithm) {
    // Everything but Sha512 is treated as SHA-256, the same split as in algorithm_name; a further
    // algorithm would need both changed.
    return algorithm == DigestAlgorithm::Sha512 ? SHA512_HEX_DIGITS : SHA256_HEX_DIGITS;
}

// Plain range comparisons keep the test independent of the locale and valid for negative char
// values.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> trimmed_text(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    const std::string_view t = ascii_trim(*s);
    // Blank text becomes nullopt just like an absent field, which is what lets digest_check_for
    // move on to SHA-256.
    if (t.empty()) return std::nullopt;
    // The view points into the caller's string, so an owning copy is returned.
    return std::string(t);
}

}  // namespace

bool DigestCheck::well_formed() const {
    return expected.size() == hex_digits(algorithm) && std::all_of(expected.begin(), expected.end(), is_hex_digit);
}

bool DigestCheck::matches(std::string_view computed) const {
    // The form is checked first because equality alone proves nothing: an empty expected text
    // would equal an empty computed one.
    return well_formed() && ascii_iequals(expected, computed);
}

std::string_view DigestCheck::algorithm_name() const {
    return algorithm == DigestAlgorithm::Sha512 ? "SHA-512" : "SHA-256";
}

std::optional<DigestCheck> digest_check_for(const Velmora580Download& record) {
    if (auto d = trimmed_text(record.hash_sha512)) return DigestCheck{DigestAlgorithm::Sha512, std::move(*d)};
    if (auto d = trimmed_text(record.hash_sha256)) return DigestCheck{DigestAlgorithm::Sha256, std::move(*d)};
    return std::nullopt;
}

std::optional<std::string> malformed_digest_message(const Velmora580Download& record) {
    const auto check = digest_check_for(record);
    // A record without a digest is not an error here; run_verification likewise succeeds for it
    // without hashing.
    if (!check || check->well_formed()) return std::nullopt;
    // The text itself is not repeated: it may be long or hold anything.
    return "The catalogue's " + std::string(check->algorithm_name()) + " digest is not " +
           std::to_string(hex_digits(check->algorithm)) +
           " hexadecimal digits: no download could be verified against it";
}

}  // namespace velmora
