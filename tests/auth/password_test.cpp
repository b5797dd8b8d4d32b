/*
 * Pins down the text that hash_password produces and how verify_password_hash answers a right
 * password, a wrong one and a damaged record. Hashes made directly with the argon2 library show
 * that verification follows the parameters stored in the text. The memory counters are shared by
 * all threads, so they are reset first and read after the joins.
 */
#include "auth/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vellomar::auth {
namespace {

TEST(Password, HashIsArgon2idPhcWithFixedParametersAndFreshSalt) {
    auto a = hash_password("correct horse");
    auto b = hash_password("correct horse");
    ASSERT_TRUE(a && b);
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    ASSERT_TRUE(a->starts_with(prefix)) << *a;
    auto rest = a->substr(prefix.size());
    auto dollar = rest.find('$');
    // 16 bytes are 128 bits, which take 22 characters of 6 bits; the 32-byte hash below takes 43
    // for its 256 bits.
    EXPECT_EQ(dollar, 22u) << "16-byte salt, Base64 without padding";
    EXPECT_EQ(rest.size() - dollar - 1, 43u) << "32-byte hash, Base64 without padding";
    EXPECT_EQ(rest.find('='), std::string::npos);
    // Equal passwords give different texts because each hash has its own salt.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(verify_password_hash("correct horse", *a));
    EXPECT_TRUE(verify_password_hash("correct horse", *b));
    EXPECT_EQ(verify_password_hash("correct horsE", *a).error(), "invalid email or password");
}

TEST(Password, HashesMadeWithOtherParametersStillVerify) {
    const std::string password = "pw";
    const std::string salt = "0123456789abcdef";
    struct Case { argon2_type type; uint32_t t, m, p; };
    for (auto c : {Case{Argon2_id, 3, 4096, 2}, Case{Argon2_i, 1, 8192, 1}, Case{Argon2_d, 2, 1024, 4}}) {
        std::string encoded(256, '\0');
        // Differs from hash_password in variant, costs and hash length, 24 bytes instead of 32.
        ASSERT_EQ(argon2_hash(c.t, c.m, c.p, password.data(), password.size(), salt.data(), salt.size(), nullptr, 24,
                              encoded.data(), encoded.size(), c.type, ARGON2_VERSION_NUMBER),
                  ARGON2_OK);
        // The library writes a C string, so the unused rest of the buffer is cut off.
        encoded.resize(encoded.find('\0'));
        EXPECT_TRUE(verify_password_hash(password, encoded)) << encoded;
        EXPECT_EQ(verify_password_hash("other", encoded).error(), "invalid email or password") << encoded;
    }
}

TEST(Password, WorkingMemoryIsUnmappedAfterEveryHash) {
    reset_argon2_peak();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([] {
            auto h = hash_password("pw");
            ASSERT_TRUE(h);
            EXPECT_TRUE(verify_password_hash("pw", *h));
        });
    for (auto& t : threads) t.join();
    const auto stats = argon2_stats();
    EXPECT_EQ(stats.mapped_bytes, 0u);
    EXPECT_EQ(stats.running, 0u);
    // The threads may happen to run one after another, so a peak of one is all that can be relied
    // on.
    EXPECT_GE(stats.peak_running, 1u);
}

// The limit is inclusive and counts bytes, not characters.
TEST(Password, LengthLimitIs1024Bytes) {
    std::string at_limit(1024, 'x');
    auto hash = hash_password(at_limit);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(verify_password_hash(at_limit, *hash));
    EXPECT_EQ(hash_password(std::string(1025, 'x')).error(), "password too long");
}

TEST(Password, DamagedStoredHashIsReportedAsSuch) {
    // Each text is broken in its own way, such as a memory cost that is no number, an empty salt
    // or hash, or a parallelism of zero.
    for (std::string stored : {"", "plain text", "$argon2id$v=19$m=19456,t=2,p=1$", "$argon2id$v=19$m=x,t=2,p=1$c2FsdHNhbHQ$aGFzaA",
                               "$bcrypt$whatever", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$", "$argon2id$v=19$m=19456,t=2,p=1$$aGFzaGhhc2g",
                               "$argon2id$v=7$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g", "$argon2id$v=19$m=19456,t=2,p=0$c2FsdHNhbHQ$aGFzaGhhc2g",
                               "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaGhhc2g"}) {
        auto r = verify_password_hash("pw", stored);
        ASSERT_FALSE(r) << stored;
        // The prefix keeps a damaged record distinct from a wrong password, which gives "invalid
        // email or password".
        EXPECT_TRUE(r.error().starts_with("invalid stored hash: ")) << stored << " -> " << r.error();
    }
}

}  // namespace
}  // namespace vellomar::auth
