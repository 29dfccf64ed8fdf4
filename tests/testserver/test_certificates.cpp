// Generates the per-run test CA and its server certificates with the OpenSSL API (EC P-256).
#include "test_certificates.hpp"

#include "temp_dir.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace velmora::test_support::detail {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns a failed OpenSSL call into an exception; the owning pointers then free what was built so
// far.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate generation failed: ") + what);
}

Pkey new_key() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// Needs the subject's public key in place for "hash", and the issuer's own key identifier for
// "keyid:always", since both values are worked out from the two certificates in the context.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so ext still frees its own; -1 appends it at the end.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// issuer == nullptr: self-signed CA.
Cert new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                     const char* subject_alt_names) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // Clearing the top bit keeps the serial below 2^63, so it is encoded as a positive number
    // without an extra leading zero byte.
    serial[0] &= 0x7f;
    std::uint64_t serial_value = 0;
    // Big-endian: the first byte ends up highest, so bytes 01 02 would give 0x0102.
    for (unsigned char b : serial) serial_value = (serial_value << 8) | b;
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial_value) == 1, "serial");
    // Valid from an hour ago, so a clock slightly behind this one still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmora test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // A CA signs itself, so its own name, filled in just above, is also the issuer name; setting
    // the issuer before the subject would copy an empty one.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
    // First of the extensions: server certificates later read this identifier from the CA to point
    // back at it.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host they connect to against these names, so an address needs an IP:
        // entry and a host name a DNS: entry.
        add_extension(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
    }
    // Signing comes last, as the signature covers all the fields above; a change after it would
    // make the certificate invalid. X509_sign returns the signature's size, hence > 0 and not ==
    // 1.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating zero, so it is copied by length while the
    // BIO still lives.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, so it can be loaded without a
    // prompt.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

// Each call makes a fresh key; only the PEM texts outlive it.
KeyPair server_pair(X509* ca, EVP_PKEY* ca_key, const char* cn, const char* sans) {
    Pkey key = new_key();
    Cert cert = new_certificate(key.get(), cn, ca, ca_key, sans);
    return {cert_pem(cert.get()), key_pem(key.get())};
}

// Owns the temporary folder with the CA file and removes it when the process ends.
struct Generated {
    TestCertificates certs;
    TempDir dir{"velmora-test-ca-"};

    Generated() {
        // The CA key is needed only to sign the two pairs below. It is freed when the constructor
        // returns and never written to the folder.
        Pkey ca_key = new_key();
        Cert ca = new_certificate(ca_key.get(), "Velmora Test CA", nullptr, nullptr, nullptr);
        certs.loopback = server_pair(ca.get(), ca_key.get(), "127.0.0.1", "DNS:localhost,IP:127.0.0.1");
        certs.other_host = server_pair(ca.get(), ca_key.get(), "other-host.test", "DNS:other-host.test");
        const std::filesystem::path file = dir / "ca.pem";
        write_file(file, cert_pem(ca.get()));
        certs.ca_file = file.string();
    }
    Generated(const Generated&) = delete;
    Generated& operator=(const Generated&) = delete;
};

}  // namespace

const TestCertificates& test_certificates() {
    // Built on the first call, once even if threads race for it, and shared from then on. If the
    // constructor throws, the next call tries again.
    static const Generated generated;
    return generated.certs;
}

}  // namespace velmora::test_support::detail
