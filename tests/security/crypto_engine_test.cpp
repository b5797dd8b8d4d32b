#include "security/crypto_engine.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace vellomar::security;

namespace {

Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

Key key_from_hex(std::string_view h) {
    auto b = hex(h);
    Key k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

CryptoEngine engine_for(const Key& key) {
    auto e = CryptoEngine::create(key);
    EXPECT_TRUE(e);
    return *e;
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Published AES-256-GCM test vectors with a 96-bit IV and no associated data (test cases 13 to
// 15 of McGrew and Viega's GCM paper, also in NIST's validation set).
struct Vector {
    std::string_view key, iv, plaintext, ciphertext, tag;
};
constexpr Vector VECTORS[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

}  // namespace

TEST(CryptoEngine, OpensKnownAnswerVectorsAndRefusesEveryAlteredBit) {
    for (const auto& v : VECTORS) {
        auto engine = engine_for(key_from_hex(v.key));
        Bytes sealed = hex(v.iv);
        for (auto b : hex(v.ciphertext)) sealed.push_back(b);
        for (auto b : hex(v.tag)) sealed.push_back(b);

        auto opened = engine.decrypt(sealed);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(*opened, hex(v.plaintext));

        // Nonce, ciphertext and tag are all authenticated.
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            for (int bit : {0, 7}) {
                Bytes bad = sealed;
                bad[i] ^= static_cast<std::uint8_t>(1u << bit);
                auto r = engine.decrypt(bad);
                ASSERT_FALSE(r) << "byte " << i;
                EXPECT_TRUE(r.error().to_string().starts_with("security error: decryption failed: ")) << r.error().to_string();
            }
        }
    }
}

TEST(CryptoEngine, SealsWithFreshNoncesAndOpensBothForms) {
    auto key = CryptoEngine::generate_key();
    ASSERT_TRUE(key);
    auto engine = engine_for(*key);

    auto a = engine.encrypt_string("sk-ant-secret");
    auto b = engine.encrypt_string("sk-ant-secret");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 4 * ((13 + 28 + 2) / 3));
    EXPECT_EQ(engine.decrypt_string(*a).value(), "sk-ant-secret");
    EXPECT_EQ(engine.decrypt_string(*b).value(), "sk-ant-secret");

    // The byte and text forms are the same value.
    auto raw = core::base64_decode(*a);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 13u + CryptoEngine::OVERHEAD);
    EXPECT_EQ(engine.decrypt(*raw).value(), as_bytes("sk-ant-secret"));
    auto sealed = engine.encrypt(as_bytes("中文密碼"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(engine.decrypt_string(core::base64_encode(*sealed)).value(), "中文密碼");

    auto empty = engine.encrypt_string("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 40u);
    EXPECT_TRUE(empty->ends_with("=="));
    EXPECT_EQ(engine.decrypt_string(*empty).value(), "");
}

TEST(CryptoEngine, RefusesShortInputOtherKeysAndInvalidUtf8) {
    auto engine = engine_for(key_from_hex(VECTORS[2].key));
    auto other = engine_for(key_from_hex(VECTORS[0].key));

    auto short_input = engine.decrypt(Bytes(27, 0));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().to_string(), "security error: ciphertext too short");
    auto sealed_empty = engine.encrypt({});
    ASSERT_TRUE(sealed_empty);
    EXPECT_EQ(sealed_empty->size(), 28u);
    EXPECT_TRUE(engine.decrypt(*sealed_empty).value().empty());

    auto sealed = engine.encrypt_string("token");
    ASSERT_TRUE(sealed);
    auto wrong = other.decrypt_string(*sealed);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().to_string().starts_with("security error: decryption failed: "));

    auto not_text = engine.encrypt(Bytes{0x66, 0xC3, 0x28});
    ASSERT_TRUE(not_text);
    EXPECT_TRUE(engine.decrypt(*not_text));
    auto as_text = engine.decrypt_string(core::base64_encode(*not_text));
    ASSERT_FALSE(as_text);
    EXPECT_TRUE(as_text.error().to_string().starts_with("security error: invalid UTF-8: ")) << as_text.error().to_string();
}

TEST(CryptoEngine, SealedTextMustBeCanonicalStandardBase64) {
    auto key = CryptoEngine::generate_key();
    auto engine = engine_for(*key);
    auto sealed = engine.encrypt_string("x");  // 29 bytes: one "=" of padding
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sealed->ends_with("=") && !sealed->ends_with("=="));
    std::string url_safe = *sealed;
    url_safe[0] = '-';
    for (const std::string& bad : {
             std::string("Zg"), std::string("Zg="), std::string("Zg==="), std::string("Zh=="), std::string("Zm9="),
             std::string("Zm9v\n"), std::string("Zm 9v"), std::string("Zm9v_w=="), std::string("Z=9v"), std::string("Zm9vYg=A"),
             sealed->substr(0, sealed->size() - 1), *sealed + "\n", url_safe}) {
        EXPECT_FALSE(core::base64_decode(bad)) << bad;
        auto r = engine.decrypt_string(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().to_string().starts_with("security error: base64 decode failed: ")) << r.error().to_string();
    }
}
