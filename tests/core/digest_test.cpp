/*
 * Checks SHA-256, HMAC-SHA-256 and the equality helper against known answers. Hex output is
 * compared as an exact string, so a change to upper case would fail here. One Sha256 object hashes
 * two messages in a row, which holds finish_hex to leaving a fresh state behind.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

using namespace vellomar::core;

// FIPS 180-2 / NIST CAVP examples, one-shot and fed in uneven pieces.
TEST(Sha256, NistVectors) {
    struct Case {
        std::string message, hex;
    };
    // The lengths reach different padding paths: 56 bytes leave no room in the first 64-byte block
    // for the marker byte and 8-byte length, so a second block is needed, and 1,000,000 bytes are
    // exactly 15,625 blocks, so the padding fills one of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.message), c.hex) << c.message.size();
        Sha256 streaming;
        // Pieces grow as 1, 4, 13, 40, 121 bytes and so straddle block boundaries; substr cuts the
        // last one short, so abc goes in as a and bc. The empty message is finished without an
        // update.
        for (std::size_t at = 0, step = 1; at < c.message.size(); at += step, step = step * 3 + 1) {
            streaming.update(std::string_view(c.message).substr(at, step));
        }
        EXPECT_EQ(streaming.finish_hex(), c.hex) << c.message.size();
        // finish() starts over.
        EXPECT_EQ(streaming.update("abc").finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 checks a truncated output, which we never produce).
TEST(HmacSha256, Rfc4231Vectors) {
    auto bytes = [](std::size_t n, char c) { return std::string(n, c); };
    auto unhex = [](std::string_view h) {
        std::string out;
        for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
        return out;
    };
    struct Case {
        std::string key, data, hex;
    };
    // HMAC hashes a key longer than the 64-byte block down to 32 bytes first, which the 131-byte
    // keys exercise; the shorter ones are zero-padded.
    const Case cases[] = {
        {bytes(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(20, '\xaa'), bytes(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {bytes(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.hex) << c.data;
    // An empty key is a key of zero bytes, not "no key".
    EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("Secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secret2"));
    // The explicit length 3 keeps the bytes after the NUL in view; views made from the bare
    // literals would both end at a and compare equal.
    EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
    const auto a = sha256("x"), b = sha256("x"), c = sha256("y");
    EXPECT_TRUE(constant_time_equal(a, b));
    EXPECT_FALSE(constant_time_equal(a, c));
}
