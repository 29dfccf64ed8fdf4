// Which digest of a catalogue record a downloaded file must have: the one choice, made in one
// place, for the check of a file already there, the finishing step and verification alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/record.hpp"
#include "digest/hasher.hpp"

namespace velmora {

// The digest the finished file must have.
struct DigestCheck {
    DigestAlgorithm algorithm = DigestAlgorithm::Sha512;
    std::string expected;  // the catalogue's text without surrounding white space

    // 128 hexadecimal digits for SHA-512, 64 for SHA-256 (either letter case). Only such a
    // digest can prove a file; any other text never matches one.
    bool well_formed() const;
    // Whether a computed digest (hex text) is this one, ignoring letter case.
    bool matches(std::string_view computed) const;
    // "SHA-512" or "SHA-256".
    std::string_view algorithm_name() const;
};

// SHA-512 when the record has a non-empty one, else SHA-256 likewise, else nullopt: an empty
// digest is no digest. White space around the text counts as empty. A present digest that is not
// well formed is still the one chosen (it never falls back to the other): callers refuse the
// download up front (malformed_digest_message), and should one reach the finishing step anyway,
// it can never match, so no unverified file takes the final name.
std::optional<DigestCheck> digest_check_for(const Velmora580Download& record);

// The job's error text when the record's chosen digest is not well formed, else nullopt.
std::optional<std::string> malformed_digest_message(const Velmora580Download& record);

}  // namespace velmora
