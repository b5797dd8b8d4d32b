/*
 * Builds a key and a certificate in memory with OpenSSL, signs the certificate with that same key
 * and returns both as PEM text.
 */
#include "support/self_signed.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <utility>

namespace vellomar::test {

SelfSigned make_self_signed(const std::string& dns_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // For "localhost" the first value is "DNS:localhost".
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + dns_name}, {NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // Adds a copy at the end, so the loop still owns `ext` and frees it.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers every field set above, so any later change would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    auto to_string = [](BIO* bio) {
        char* data = nullptr;
        // `data` points into the BIO's own buffer, so the string must copy it before the free.
        long n = BIO_get_mem_data(bio, &data);
        std::string s(data, static_cast<size_t>(n));
        BIO_free(bio);
        return s;
    };
    BIO* cert_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cert_bio, cert);
    BIO* key_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    SelfSigned out{to_string(cert_bio), to_string(key_bio)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace vellomar::test
