#include "core/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>
#include <utility>

namespace vellomar::core {

namespace {

// OpenSSL fails these only when it cannot allocate, which the rest of the program treats the
// same way.
void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
    }
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr));
    return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view bytes) {
    check(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()));
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len));
    check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr));
    return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    // A key longer than the block is replaced by its digest anyway (RFC 2104); doing it here
    // keeps the length within OpenSSL's int.
    if (key.size() > 64) {
        const auto short_key = sha256(key);
        return hmac_sha256(std::string_view(reinterpret_cast<const char*>(short_key.data()), short_key.size()), message);
    }
    Sha256Digest out{};
    unsigned int len = 0;
    // A non-null key pointer even for an empty key: OpenSSL reads a null key as "keep the last one".
    static const unsigned char EMPTY = 0;
    const void* k = key.empty() ? static_cast<const void*>(&EMPTY) : key.data();
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), out.data(), &len)) {
        throw std::bad_alloc();
    }
    return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    return to_hex(hmac_sha256(key, message));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vellomar::core
