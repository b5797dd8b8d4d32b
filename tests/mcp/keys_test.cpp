// API keys from [mcp_keys] in its three forms, scope texts, key format and expiry.
#include "fixture.hpp"

#include "core/digest.hpp"
#include "security/config_crypto.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

// Checks how API keys are read from the [mcp_keys] tables of config.toml and matched against a
// presented key. Most tests write a config into a temporary home and authenticate against it,
// while the expiry test builds its registry in memory and passes the time in. The format check
// comes before the lookup, so malformed and unknown keys give different errors. The keys accepted
// here are "vlm_", then dev, staging or prod, then 32 lowercase hex digits.
constexpr std::string_view KEY = "vlm_dev_0123456789abcdef0123456789abcdef";

// One scope string holds two names and the other holds one, so an entry yields three scopes. The
// extra text lands inside the same table and can add keys such as is_external or key_enc.
std::string entry(std::string_view table_key, std::string_view created, std::string_view extra = "") {
    return fmt::format("[mcp_keys.\"{}\"]\nclient_id = \"c1\"\ncreated_at = \"{}\"\nscopes = [\"memory:read,wiki:read\", "
                       "\"admin\"]\n{}\n",
                       table_key, created, extra);
}

// Takes fractions of a day, cut to whole seconds.
std::string days_ago(double days) {
    return core::to_rfc3339(core::now_utc() - std::chrono::seconds(static_cast<std::int64_t>(days * 86400)));
}

TEST(Scopes, ParseCommaSeparatedTextForms) {
    auto ok = [](std::string_view text) { return parse_scopes(text).value(); };
    EXPECT_EQ(ok("memory:read, wiki:write"), (Scopes{Scope::MemoryRead, Scope::WikiWrite}));
    EXPECT_EQ(ok("admin"), Scopes{Scope::Admin});
    // Blank text means no scopes and is no error, unlike an empty part beside a comma.
    EXPECT_EQ(ok("  "), Scopes{});
    // A trailing comma leaves an empty name, so the message ends after the colon. Names are
    // case-sensitive, and the first bad one is reported: "a,,admin" stops at "a" before reaching
    // the empty part.
    for (auto [text, bad] : {std::pair{"memory:read,", ""}, {"Memory:Read", "Memory:Read"}, {"a,,admin", "a"}})
        EXPECT_EQ(parse_scopes(text).error().to_string(), fmt::format("Unknown scope: {}", bad)) << text;
}

TEST(Keys, PlainHashedAndSealedEntriesAuthenticate) {
    vellomar::test::TempHome home;
    ASSERT_TRUE(security::load_or_create_keyfile(home.path()));
    // Sealed with the same home that later loads the registry, so both sides work with one
    // keyfile.
    auto sealed = security::encrypt_value("vlm_prod_ffffffffffffffffffffffffffffffff", home.path()).value();
    home.write("config.toml", entry(KEY, days_ago(1)) +
                                  entry("sha256:" + core::sha256_hex("vlm_staging_00000000000000000000000000000000"),
                                        days_ago(2), "is_external = true") +
                                  entry("sealed-client", days_ago(3), fmt::format("key_enc = \"{}\"", sealed)));
    auto registry = load_key_registry(home.path());
    ASSERT_EQ(registry.size(), 3u);
    // The hashed entry keeps only the digest in memory too.
    EXPECT_EQ(registry[1].secret, core::sha256_hex("vlm_staging_00000000000000000000000000000000"));

    auto plain = authenticate_with_key(KEY, home.path()).value();
    EXPECT_EQ(plain.client_id, "c1");
    EXPECT_EQ(plain.scopes, (Scopes{Scope::MemoryRead, Scope::WikiRead, Scope::Admin}));
    EXPECT_TRUE(authenticate_with_key("vlm_staging_00000000000000000000000000000000", home.path())->is_external);
    EXPECT_TRUE(authenticate_with_key("vlm_prod_ffffffffffffffffffffffffffffffff", home.path()));
    // The table key of a hashed or sealed entry is not itself a key.
    EXPECT_EQ(authenticate_with_key("vlm_dev_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", home.path()).error().to_string(),
              "API key not found in registry");
}

TEST(Keys, IncompleteEntriesAreLeftOutAndBadScopesLeaveNone) {
    vellomar::test::TempHome home;
    // The first entry has a bare TOML date-time where the other has a string, and no scopes list;
    // it is left out. The second is complete but names one unknown scope.
    home.write("config.toml", fmt::format("[mcp_keys.\"{}\"]\nclient_id = \"c\"\ncreated_at = 2025-01-01T00:00:00Z\n"
                                          "[mcp_keys.\"vlm_dev_11111111111111111111111111111111\"]\nclient_id = \"d\"\n"
                                          "created_at = \"{}\"\nscopes = [\"memory:read\", \"nope\"]\n",
                                          KEY, days_ago(0)));
    auto registry = load_key_registry(home.path());
    ASSERT_EQ(registry.size(), 1u);
    // One unknown name empties the whole list, the valid memory:read included. The entry stays in
    // the registry but grants nothing.
    EXPECT_TRUE(registry[0].scopes.empty());
}

TEST(Keys, FormatAndExpiry) {
    KeyRegistry registry{{KeyEntry::Form::Plain, std::string(KEY), "c", false, core::now_utc(), {}}};
    // A fixed time is passed to each call, so the ages below are exact however slowly the test
    // runs.
    auto now = core::now_utc();
    // In order: uppercase hex digits, a trailing space, an unknown environment name, and a refresh
    // prefix with too few digits.
    for (auto bad : {"vlm_dev_0123456789ABCDEF0123456789abcdef", "vlm_dev_0123456789abcdef0123456789abcdef ",
                     "vlm_test_0123456789abcdef0123456789abcdef", "vlm_refresh_dev_00"})
        EXPECT_EQ(authenticate_with_key(bad, registry, now).error().to_string(), "API key has invalid format") << bad;

    // Changes the creation time of the one shared entry, so each call replaces the age set by the
    // call before.
    auto at_age = [&](std::chrono::seconds age) {
        registry[0].created_at = now - age;
        return authenticate_with_key(KEY, registry, now);
    };
    // Age counts in whole days: 30 days and 23 hours is still 30 and passes, while a full 31 days
    // exceeds the limit.
    EXPECT_TRUE(at_age(std::chrono::hours(30 * 24 + 23)));
    EXPECT_EQ(at_age(std::chrono::hours(31 * 24)).error().to_string(), "API key expired (31 days old, max 30)");
    // A creation time in the future is tolerated at 23 hours ahead and refused at 25.
    EXPECT_TRUE(at_age(-std::chrono::hours(23)));
    EXPECT_FALSE(at_age(-std::chrono::hours(25)));
}

// With no keys configured and no variable set, access is open as an admin client named "default".
// One configured key ends that and makes the variable required. The variable belongs to the whole
// test process, so it is cleared before and after.
TEST(Keys, FromEnvironment) {
    vellomar::test::TempHome home;
    ::unsetenv("VELLOMAR_MCP_API_KEY");
    auto open = authenticate_from_env(home.path()).value();
    EXPECT_EQ(open.client_id, "default");
    EXPECT_TRUE(open.is_admin());
    home.write("config.toml", entry(KEY, days_ago(0)));
    EXPECT_EQ(authenticate_from_env(home.path()).error().to_string(), "VELLOMAR_MCP_API_KEY environment variable not set");
    ::setenv("VELLOMAR_MCP_API_KEY", std::string(KEY).c_str(), 1);
    EXPECT_EQ(authenticate_from_env(home.path())->client_id, "c1");
    ::unsetenv("VELLOMAR_MCP_API_KEY");
}

}  // namespace
}  // namespace vellomar::mcp::test
