// Hashing on Windows' own cryptography (BCrypt, CNG): SHA-256 and SHA-512, no library to ship.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "digest/hasher.hpp"

namespace velmora {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// "BCryptFinishHash failed with status 0xC0000008".
std::string status_text(const char* call, NTSTATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
    return std::string(call) + " failed with status " + hex;
}

// The provider of one algorithm, opened on first use and kept for the life of the process.
BCRYPT_ALG_HANDLE provider(DigestAlgorithm algorithm) {
    static const BCRYPT_ALG_HANDLE sha256 = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return succeeded(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? h : nullptr;
    }();
    static const BCRYPT_ALG_HANDLE sha512 = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return succeeded(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA512_ALGORITHM, nullptr, 0)) ? h : nullptr;
    }();
    return algorithm == DigestAlgorithm::Sha512 ? sha512 : sha256;
}

class BcryptHasher final : public Hasher {
public:
    BcryptHasher(BCRYPT_HASH_HANDLE h, std::vector<UCHAR> object, ULONG digest_bytes)
        : hash_(h), object_(std::move(object)), digest_bytes_(digest_bytes) {}
    ~BcryptHasher() override { ::BCryptDestroyHash(hash_); }
    BcryptHasher(const BcryptHasher&) = delete;
    BcryptHasher& operator=(const BcryptHasher&) = delete;

    void update(const std::byte* data, std::size_t len) override {
        // BCryptHashData takes at most 4 GiB - 1 per call.
        while (len > 0 && failure_.empty()) {
            const ULONG n = static_cast<ULONG>(std::min<std::size_t>(len, 1u << 30));
            const NTSTATUS status =
                ::BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data)), n, 0);
            if (!succeeded(status)) failure_ = status_text("BCryptHashData", status);
            data += n;
            len -= n;
        }
    }

    Result<std::string, std::string> finish_hex() override {
        if (finished_) return fail(std::string("the digest was already finished"));
        finished_ = true;
        if (!failure_.empty()) return fail(failure_);
        std::vector<UCHAR> md(digest_bytes_);
        // A failed finish leaves `md` as it was (zeros): it must never be read as a digest.
        const NTSTATUS status = ::BCryptFinishHash(hash_, md.data(), digest_bytes_, 0);
        if (!succeeded(status)) return fail(status_text("BCryptFinishHash", status));
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(2 * md.size());
        for (UCHAR b : md) {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 0x0f]);
        }
        return hex;
    }

private:
    BCRYPT_HASH_HANDLE hash_;
    std::vector<UCHAR> object_;  // the hash object's memory, which BCrypt works in
    ULONG digest_bytes_;
    std::string failure_;  // the first failed update
    bool finished_ = false;
};

ULONG property(BCRYPT_ALG_HANDLE alg, const wchar_t* name) {
    ULONG value = 0;
    ULONG got = 0;
    if (!succeeded(::BCryptGetProperty(alg, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &got, 0))) return 0;
    return value;
}

}  // namespace

std::unique_ptr<Hasher> make_hasher(DigestAlgorithm algorithm) {
    BCRYPT_ALG_HANDLE alg = provider(algorithm);
    if (alg == nullptr) return nullptr;
    const ULONG object_bytes = property(alg, BCRYPT_OBJECT_LENGTH);
    const ULONG digest_bytes = property(alg, BCRYPT_HASH_LENGTH);
    if (object_bytes == 0 || digest_bytes == 0) return nullptr;
    std::vector<UCHAR> object(object_bytes);
    BCRYPT_HASH_HANDLE h = nullptr;
    if (!succeeded(::BCryptCreateHash(alg, &h, object.data(), object_bytes, nullptr, 0, 0))) return nullptr;
    return std::make_unique<BcryptHasher>(h, std::move(object), digest_bytes);
}

}  // namespace velmora
