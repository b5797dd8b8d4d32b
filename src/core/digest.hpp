// SHA-256 (one-shot and streaming), HMAC-SHA-256 and a constant-time comparison, over OpenSSL.
// Used for content hashes, token signatures and any check of a secret against a given value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vellomar::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hex, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// A digest fed in pieces (a file read in blocks, a record built in parts).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    Sha256& update(std::string_view bytes);
    // The digest of everything fed so far; the object then starts over, empty.
    Sha256Digest finish();
    std::string finish_hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Equal bytes, taking the same time wherever the first difference is. Lengths are not
// secret: different lengths return false at once.
bool constant_time_equal(std::string_view a, std::string_view b);
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vellomar::core
