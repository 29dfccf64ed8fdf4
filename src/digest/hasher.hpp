// Hashing behind one face: SHA-256 and SHA-512 with the digest as hex text. Each platform
// supplies make_hasher in its own file (hasher_posix.cpp: OpenSSL EVP; hasher_windows.cpp: BCrypt).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace velmora {

enum class DigestAlgorithm { Sha256, Sha512 };

class Hasher {
public:
    virtual ~Hasher() = default;
    // Adds bytes. A failure of the platform's hashing is kept and reported by finish_hex().
    virtual void update(const std::byte* data, std::size_t len) = 0;
    // The digest as lower-case hexadecimal text, or what failed on the way (in an update, here,
    // or a second call): a failed hash never yields text that could pass for a digest.
    virtual Result<std::string, std::string> finish_hex() = 0;
};

// nullptr only when the platform cannot provide the algorithm.
std::unique_ptr<Hasher> make_hasher(DigestAlgorithm algorithm);

}  // namespace velmora
