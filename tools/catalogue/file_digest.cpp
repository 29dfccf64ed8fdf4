// Streams the file once through two OpenSSL EVP digests.
#include "file_digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace velmora::tools {
namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string hex(const unsigned char* bytes, unsigned len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

Result<std::string, std::string> finish(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return fail(std::string("digest failed"));
    return hex(md, len);
}

}  // namespace

Result<FileDigests, std::string> digest_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (!std::filesystem::exists(path, ec)) return fail(path.string() + ": no such file");
        return fail(path.string() + ": not a regular file");
    }
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(path.string() + ": cannot open: " + std::strerror(errno));

    Ctx c512(EVP_MD_CTX_new());
    Ctx c256(EVP_MD_CTX_new());
    if (!c512 || !c256 || EVP_DigestInit_ex(c512.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestInit_ex(c256.get(), EVP_sha256(), nullptr) != 1) {
        return fail(std::string("cannot set up OpenSSL digests"));
    }

    FileDigests out;
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
        if (n > 0) {
            EVP_DigestUpdate(c512.get(), buf.data(), n);
            EVP_DigestUpdate(c256.get(), buf.data(), n);
            out.size += n;
        }
        if (n < buf.size()) {
            if (std::ferror(file.get())) {
                return fail(path.string() + ": read error: " + std::strerror(errno));
            }
            break;
        }
    }
    auto d512 = finish(c512.get());
    auto d256 = finish(c256.get());
    if (!d512 || !d256) return fail(path.string() + ": digest failed");
    out.sha512 = std::move(d512).value();
    out.sha256 = std::move(d256).value();
    return out;
}

}  // namespace velmora::tools
