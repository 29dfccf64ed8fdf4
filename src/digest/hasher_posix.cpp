// Hasher on OpenSSL's EVP interface (hardware-accelerated SHA-256/SHA-512 where available).
#include "digest/hasher.hpp"

#include <openssl/evp.h>

namespace velmora {

namespace {

// Computes SHA-256 or SHA-512 in one OpenSSL digest context, which make_hasher allocates and
// initialises before an EvpHasher takes ownership of it. Updates feed that context, and a failure
// among them is held back until finish_hex, which yields a digest at most once.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class EvpHasher final : public Hasher {
public:
    explicit EvpHasher(std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx) : ctx_(std::move(ctx)) {}

    void update(const std::byte* data, std::size_t len) override {
        // After a failed update the digest could not match the input, so later bytes are dropped
        // and the first failure is kept.
        if (!failure_.empty()) return;
        if (EVP_DigestUpdate(ctx_.get(), data, len) != 1) failure_ = "EVP_DigestUpdate failed";
    }

    Result<std::string, std::string> finish_hex() override {
        if (finished_) return fail(std::string("the digest was already finished"));
        // Set before anything can fail, so a second call is refused even when the first gave no
        // digest.
        finished_ = true;
        if (!failure_.empty()) return fail(failure_);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1 || len == 0) {
            return fail(std::string("EVP_DigestFinal_ex failed"));
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(2 * len);
        for (unsigned int i = 0; i < len; ++i) {
            // High half first: the byte 0xA7 becomes "a7".
            hex.push_back(digits[md[i] >> 4]);
            hex.push_back(digits[md[i] & 0x0f]);
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
    std::string failure_;  // the first failed update
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<Hasher> make_hasher(DigestAlgorithm algorithm) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) return nullptr;
    const EVP_MD* md = algorithm == DigestAlgorithm::Sha512 ? EVP_sha512() : EVP_sha256();
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
    return std::make_unique<EvpHasher>(std::move(ctx));
}

}  // namespace velmora
