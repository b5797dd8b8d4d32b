/*
 * Encrypts and authenticates byte strings with OpenSSL's AES-256-GCM and packs nonce, ciphertext
 * and tag into one buffer. The cipher is fetched once in create and shared by the engine and its
 * copies, while each operation gets its own context, so concurrent calls share nothing they
 * modify. The string pair wraps the byte pair in Base64 and, on the way back, adds a UTF-8 check.
 * Plaintext reaches the caller only after the tag has been verified.
 */
#include "security/crypto_engine.hpp"

#include "core/base64.hpp"
#include "core/uuid.hpp"
#include "core/utf8.hpp"

#include <climits>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace vellomar::security {

namespace {

// OpenSSL's queue is thread-local; draining it keeps one failure from leaking into the next
// call's description.
std::string openssl_error() {
    // Takes the earliest queued error. Some codes have no reason text, and a std::string must not
    // be built from a null pointer, hence the inner check.
    unsigned long code = ERR_get_error();
    std::string text = code == 0 ? std::string("unknown error") : std::string(ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown error");
    ERR_clear_error();
    return text;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Does not check the range: encrypt and decrypt reject sizes above INT_MAX before they call it.
int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

void wipe(void* data, std::size_t len) noexcept {
    if (data != nullptr && len > 0) OPENSSL_cleanse(data, len);
}

Result<Key> CryptoEngine::generate_key() {
    Key key;
    // getrandom never hands out weak bytes: it blocks until seeded and aborts the process
    // rather than return less than was asked.
    core::random_bytes(key.data(), key.size());
    return key;
}

Result<CryptoEngine> CryptoEngine::create(const Key& key) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) return core::fail(Error::security(fmt::format("failed to create key: {}", openssl_error())));
    return CryptoEngine(key, std::shared_ptr<evp_cipher_st>(cipher, EVP_CIPHER_free));
}

CryptoEngine::CryptoEngine(const Key& key, std::shared_ptr<evp_cipher_st> cipher) : key_(key), cipher_(std::move(cipher)) {}

// Moving an engine only copies the key array, so a moved-from engine still holds the bytes until
// this runs.
CryptoEngine::~CryptoEngine() { wipe(key_); }

Result<Bytes> CryptoEngine::encrypt(std::span<const std::uint8_t> plaintext) const {
    // Leaves room for the 28 bytes of nonce and tag, so the sealed result never exceeds the
    // INT_MAX that decrypt accepts.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - OVERHEAD) {
        return core::fail(Error::security("encryption failed: plaintext too large"));
    }
    // Five bytes of plaintext make 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
    Bytes out(NONCE_LEN + plaintext.size() + TAG_LEN);
    // GCM loses its protection if a nonce repeats under one key, so it is drawn anew for this
    // call.
    core::random_bytes(out.data(), NONCE_LEN);

    auto failed = [&] { return core::fail(Error::security(fmt::format("encryption failed: {}", openssl_error()))); };
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return failed();
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx.get(), cipher_.get(), key_.data(), out.data(), nullptr) != 1) return failed();
    std::uint8_t* ct = out.data() + NONCE_LEN;
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(), as_int(plaintext.size())) != 1) return failed();
    int tail = 0;
    // GCM writes no further bytes here but completes the tag, so this must come before the tag is
    // read.
    if (EVP_EncryptFinal_ex(ctx.get(), ct + len, &tail) != 1) return failed();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(TAG_LEN), ct + plaintext.size()) != 1) return failed();
    return out;
}

Result<Bytes> CryptoEngine::decrypt(std::span<const std::uint8_t> sealed) const {
    // Must come first: the subtraction for body would wrap around on a shorter input. Exactly 28
    // bytes is accepted and means an empty plaintext, still checked against its tag.
    if (sealed.size() < OVERHEAD) return core::fail(Error::security("ciphertext too short"));
    if (sealed.size() > static_cast<std::size_t>(INT_MAX)) return core::fail(Error::security("decryption failed: input too large"));
    const auto nonce = sealed.first(NONCE_LEN);
    const auto body = sealed.subspan(NONCE_LEN, sealed.size() - OVERHEAD);
    const auto tag = sealed.last(TAG_LEN);

    Bytes out(body.size());
    auto failed = [&](std::string_view why) {
        ERR_clear_error();
        wipe(out.data(), out.size());  // a forged value must not leave its would-be plaintext behind
        return core::fail(Error::security(fmt::format("decryption failed: {}", why)));
    };
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return failed("cipher unavailable");
    int len = 0;
    if (EVP_DecryptInit_ex2(ctx.get(), cipher_.get(), key_.data(), nonce.data(), nullptr) != 1) return failed("cipher unavailable");
    // Fills out with plaintext that is not yet authenticated; nothing may use it until
    // EVP_DecryptFinal_ex has succeeded.
    if (!body.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &len, body.data(), as_int(body.size())) != 1) {
        return failed("authentication failed");
    }
    // OpenSSL wants a writable tag buffer.
    std::array<std::uint8_t, TAG_LEN> tag_copy;
    std::copy(tag.begin(), tag.end(), tag_copy.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(TAG_LEN), tag_copy.data()) != 1) return failed("authentication failed");
    int tail = 0;
    // Compares the computed tag with the one set above, so the tag has to be in place first.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return failed("authentication failed");
    return out;
}

Result<std::string> CryptoEngine::encrypt_string(std::string_view plaintext) const {
    auto sealed = encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
    if (!sealed) return core::fail(sealed.error());
    return core::base64_encode(*sealed);
}

Result<std::string> CryptoEngine::decrypt_string(std::string_view sealed) const {
    auto bytes = core::base64_decode(sealed);
    if (!bytes) return core::fail(Error::security(fmt::format("base64 decode failed: {}", bytes.error())));
    auto opened = decrypt(*bytes);
    if (!opened) return core::fail(opened.error());
    std::string text(opened->begin(), opened->end());
    // The string now holds a second copy, so this one is cleared before the UTF-8 check can
    // return.
    wipe(opened->data(), opened->size());
    if (auto bad = core::utf8::first_invalid(text)) {
        wipe(text);
        return core::fail(Error::security(fmt::format("invalid UTF-8: invalid sequence at byte {}", *bad)));
    }
    return text;
}

}  // namespace vellomar::security
