// Hasher on OpenSSL's EVP interface (hardware-accelerated SHA-256/SHA-512 where available).
#include "digest/hasher.hpp"

#include <openssl/evp.h>

namespace velmora {

namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class EvpHasher final : public Hasher {
public:
    explicit EvpHasher(std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx) : ctx_(std::move(ctx)) {}

    void update(const std::byte* data, std::size_t len) override { EVP_DigestUpdate(ctx_.get(), data, len); }

    std::string finish_hex() override {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(2 * len);
        for (unsigned int i = 0; i < len; ++i) {
            hex.push_back(digits[md[i] >> 4]);
            hex.push_back(digits[md[i] & 0x0f]);
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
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
