#include "security/config_crypto.hpp"

#include "core/agent_config/toml_tree.hpp"
#include "core/log.hpp"
#include "security/key_file.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vellomar;
using namespace vellomar::security;

namespace {

constexpr std::string_view SECRET = "xoxb-1234-very-secret-token";

std::string sealed_under_other_key(std::string_view plain) {
    test::TempHome other;
    return encrypt_value(plain, other.path()).value();
}

// Every line logged must be free of the secret, in any of the tests below.
void expect_no_secret(const log::Capture& cap) {
    for (const auto& line : cap.lines()) EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
}

}  // namespace

TEST(ConfigCrypto, SealsWithANewOwnerOnlyKeyAndOpensAgain) {
    test::TempHome home;
    test::InfoLogs info;
    log::Capture cap;

    EXPECT_FALSE(decrypt_value("AAAA", home.path()));
    EXPECT_TRUE(cap.contains("Keyfile not found — cannot decrypt config value"));
    EXPECT_FALSE(std::filesystem::exists(home / ".keyfile"));

    auto sealed = encrypt_value(SECRET, home.path());
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(cap.contains("Generated new AES-256 keyfile path=" + (home / ".keyfile").string()));
    struct stat st {};
    ASSERT_EQ(::stat((home / ".keyfile").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(decrypt_value(*sealed, home.path()), std::string(SECRET));
    EXPECT_EQ(resolve_agent_token(*sealed, "plain", home.path()), SECRET);

    // Opened under another key: a warning without the value, and none.
    EXPECT_FALSE(decrypt_value(sealed_under_other_key(SECRET), home.path()));
    EXPECT_TRUE(cap.contains("Decryption failed: security error: decryption failed: "));
    // A value that opens to nothing is no value.
    auto key = load_keyfile(home.path());
    ASSERT_TRUE(key);
    EXPECT_FALSE(decrypt_value(CryptoEngine::create(*key)->encrypt_string("").value(), home.path()));
    expect_no_secret(cap);
}

TEST(ConfigCrypto, EmptyPlaintextLeavesTheHomeUntouched) {
    test::TempHome home;
    const auto dir = home.path() / "not-yet";
    EXPECT_FALSE(encrypt_value("", dir));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ConfigCrypto, WrongLengthKeyFileIsReportedAndNeverReplaced) {
    test::TempHome home;
    for (std::size_t len : {31u, 33u}) {
        home.write(".keyfile", std::string(len, 'x'));
        log::Capture cap;
        EXPECT_FALSE(load_keyfile(home.path()));
        EXPECT_TRUE(cap.contains("Keyfile has incorrect length (expected 32 bytes) — encryption disabled path=" +
                                 (home / ".keyfile").string() + " actual_len=" + std::to_string(len)));
        EXPECT_FALSE(decrypt_value("AAAA", home.path()));
        EXPECT_TRUE(cap.contains("Keyfile not found — cannot decrypt config value"));

        EXPECT_FALSE(encrypt_value(SECRET, home.path()));
        EXPECT_TRUE(cap.contains("Keyfile is unusable and will not be replaced"));
        EXPECT_EQ(home.read(".keyfile"), std::string(len, 'x'));
        expect_no_secret(cap);
    }
}

TEST(ConfigCrypto, SealedFieldWinsAndPlainFieldIsTheFallback) {
    test::TempHome home;
    const auto good = encrypt_value("from-enc", home.path()).value();
    const auto foreign = sealed_under_other_key("foreign");
    struct Case {
        std::string toml;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"[api]\nkey_enc = '" + good + "'\nkey = 'plain'", "from-enc"},
        {"[api]\nkey_enc = '" + good + "'\nkey = ''", "from-enc"},
        {"[api]\nkey_enc = '" + foreign + "'\nkey = 'plain'", "plain"},
        {"[api]\nkey_enc = ''\nkey = 'plain'", "plain"},
        {"[api]\nkey_enc = 42\nkey = 'plain'", "plain"},
        {"[api]\nkey_enc = '" + foreign + "'\nkey = ''", std::nullopt},
        {"[api]\nkey = 7", std::nullopt},
        {"api = 'a string, not a table'", std::nullopt},
        {"[other]\nkey = 'plain'", std::nullopt},
    };
    for (const auto& c : cases) {
        auto table = core::toml_tree::parse(c.toml);
        ASSERT_TRUE(table) << c.toml;
        EXPECT_EQ(decrypt_config_field(*table, "api", "key", home.path()), c.want) << c.toml;
        home.write("config.toml", c.toml);
        EXPECT_EQ(read_encrypted_config_field(home.path(), "api", "key"), c.want) << c.toml;
    }
    home.write("config.toml", "[api\nkey = 'plain'");
    EXPECT_FALSE(read_encrypted_config_field(home.path(), "api", "key"));
}

TEST(ConfigCrypto, ResolveAgentTokenFallsBackToThePlainTokenAsGiven) {
    test::TempHome home;
    const auto foreign = sealed_under_other_key("foreign");
    (void)encrypt_value("make-a-key", home.path());
    EXPECT_EQ(resolve_agent_token(foreign, "plain", home.path()), "plain");
    EXPECT_EQ(resolve_agent_token(foreign, "", home.path()), "");
    EXPECT_EQ(resolve_agent_token(std::nullopt, "plain", home.path()), "plain");
    EXPECT_EQ(resolve_agent_token("", "plain", home.path()), "plain");
}

TEST(ConfigCrypto, SilentReaderOpensOnlyAValueOfItsOwnKeyAndLogsNothing) {
    test::TempHome home;
    test::InfoLogs info;
    log::Capture cap;
    const auto sealed = encrypt_value(SECRET, home.path()).value();
    const auto key = load_keyfile(home.path()).value();
    const auto sealed_empty = CryptoEngine::create(key)->encrypt_string("").value();
    const auto good_key = home.read(".keyfile");
    const auto foreign = sealed_under_other_key(SECRET);
    const std::size_t logged_before = cap.lines().size();
    struct Case {
        std::string name, value, keyfile;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"sealed under this key", sealed, good_key, std::string(SECRET)},
        {"empty value", "", good_key, std::nullopt},
        {"not Base64", "not base64!", good_key, std::nullopt},
        {"sealed under another key", foreign, good_key, std::nullopt},
        {"opens to the empty text", sealed_empty, good_key, std::nullopt},
        {"31-byte key file", sealed, good_key.substr(0, 31), std::nullopt},
        {"33-byte key file", sealed, good_key + "x", std::nullopt},
        {"no key file", sealed, "", std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(home / ".keyfile");
        if (!c.keyfile.empty()) home.write(".keyfile", c.keyfile);
        EXPECT_EQ(decrypt_value_silently(c.value, home.path()), c.want) << c.name;
    }
    EXPECT_EQ(cap.lines().size(), logged_before);
}
