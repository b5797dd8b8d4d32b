// AES-256-GCM sealing of small secrets at rest under one 32-byte key: the sealed configuration
// values, account credentials, the redaction vault and the SOUL version store all use it.
// Sealed bytes are nonce (12) || ciphertext || tag (16), with no associated data; the text form
// is that in standard padded Base64.
#pragma once

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_st;

namespace vellomar::security {

// The raw AES-256 key. No derivation, salt or key id: the bytes are the key.
using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// Immutable after creation; every call draws its own nonce, so one engine may be shared by any
// number of threads without a lock. Failures are Security errors whose texts never carry any
// plaintext.
class CryptoEngine {
public:
    static constexpr std::size_t NONCE_LEN = 12;
    static constexpr std::size_t TAG_LEN = 16;
    static constexpr std::size_t OVERHEAD = NONCE_LEN + TAG_LEN;

    // 32 bytes from the operating system's random source.
    static Result<Key> generate_key();
    static Result<CryptoEngine> create(const Key& key);

    CryptoEngine(const CryptoEngine&) = default;
    CryptoEngine& operator=(const CryptoEngine&) = default;
    CryptoEngine(CryptoEngine&&) = default;
    CryptoEngine& operator=(CryptoEngine&&) = default;
    ~CryptoEngine();  // wipes its copy of the key

    Result<Bytes> encrypt(std::span<const std::uint8_t> plaintext) const;
    // An input shorter than nonce and tag is "ciphertext too short"; any authentication failure
    // (wrong key, altered byte) is "decryption failed: ..." and yields no plaintext at all.
    Result<Bytes> decrypt(std::span<const std::uint8_t> sealed) const;
    Result<std::string> encrypt_string(std::string_view plaintext) const;
    Result<std::string> decrypt_string(std::string_view sealed) const;

private:
    CryptoEngine(const Key& key, std::shared_ptr<evp_cipher_st> cipher);

    Key key_;
    std::shared_ptr<evp_cipher_st> cipher_;
};

// Overwrites a secret buffer in a way the optimiser may not remove.
void wipe(void* data, std::size_t len) noexcept;
inline void wipe(Key& key) noexcept { wipe(key.data(), key.size()); }
inline void wipe(std::string& s) noexcept { wipe(s.data(), s.size()); }

}  // namespace vellomar::security
