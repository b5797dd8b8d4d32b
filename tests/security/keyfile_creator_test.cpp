#include "security/keyfile_creator.hpp"

#include "core/base64.hpp"
#include "security/key_file.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vellomar;
using namespace vellomar::security;

TEST(KeyfileCreator, SealsWithOneStoredKey) {
    test::TempHome home;
    EXPECT_FALSE(encrypt_api_key("", home.path()));
    EXPECT_FALSE(std::filesystem::exists(home / ".keyfile"));

    auto a = encrypt_api_key("sk-ant-api03-abc", home.path());
    ASSERT_TRUE(a);
    const auto key_bytes = home.read(".keyfile");
    ASSERT_EQ(key_bytes.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat((home / ".keyfile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto b = encrypt_api_key("sk-ant-api03-abc", home.path());
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(home.read(".keyfile"), key_bytes);
    EXPECT_EQ(core::base64_decode(*a)->size(), 28u + 16u);

    auto engine = CryptoEngine::create(load_or_create_keyfile_or_exit(home.path()));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->decrypt_string(*b).value(), "sk-ant-api03-abc");
}

TEST(KeyfileCreatorDeathTest, EndsTheProcessWhenNoKeyCanBeStored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempHome home;
    home.write("file", "not a directory");
    EXPECT_EXIT(load_or_create_keyfile_or_exit(home / "file"), testing::ExitedWithCode(1),
                "FATAL: Failed to write keyfile .*/file/\\.keyfile: .*\nCannot proceed .* encrypted data would be permanently unrecoverable\\.");
    EXPECT_EXIT(encrypt_api_key("secret", home / "file" / "home"), testing::ExitedWithCode(1), "FATAL: Failed to write keyfile");
}

TEST(KeyfileCreatorDeathTest, EndsTheProcessRatherThanReplaceAnUnusableKeyFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempHome home;
    home.write(".keyfile", "short");
    EXPECT_EXIT(load_or_create_keyfile_or_exit(home.path()), testing::ExitedWithCode(1),
                "FATAL: keyfile .*/\\.keyfile is not a usable key \\(it holds 5 bytes");
    EXPECT_EQ(home.read(".keyfile"), "short");
}
