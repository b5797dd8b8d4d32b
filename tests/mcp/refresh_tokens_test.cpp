// Refresh tokens: the store keeps only hashes, and the operator commands print them once.
#include "fixture.hpp"

#include "core/fs.hpp"
#include "mcp/refresh_tokens.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

TEST(RefreshTokens, IssueListRevokeAuthenticate) {
    vellomar::test::TempHome home;
    // A refused label must fail before the store is opened, so no database file may exist after
    // these two calls.
    for (auto bad : {"Prod", "test"})
        EXPECT_EQ(issue_refresh_token(home.path(), bad, "c", {}, false).error().to_string(), "API key has invalid format");
    EXPECT_FALSE(std::filesystem::exists(home / "mcp_tokens.db"));

    auto [first, meta] = issue_refresh_token(home.path(), "dev", "desk", {Scope::MemoryRead}, true).value();
    auto [second, meta2] = issue_refresh_token(home.path(), "staging", "other", {}, false).value();
    // The prefix `vlm_refresh_` is 12 characters, then `dev` (3), an underscore (1) and a
    // 64-character secret: 80 in total.
    EXPECT_EQ(first.size(), 12u + 3 + 1 + 64);
    EXPECT_TRUE(is_refresh_token_format(first));
    // The jti is derived from the token's hash, so whoever holds a token can compute its jti
    // without the store.
    EXPECT_EQ(meta.jti, token_hash(first).substr(0, 16));
    EXPECT_EQ(meta.expires_at - meta.issued_at, std::chrono::seconds(7'776'000));

    // Only hashes are at rest.
    auto db = core::read_file(home / "mcp_tokens.db").value();
    // Skipping the 12-character prefix leaves `dev_` and the secret, which must not occur in the
    // raw bytes of the database file.
    EXPECT_EQ(db.find(first.substr(12)), std::string::npos);
    EXPECT_NE(db.find(token_hash(first)), std::string::npos);

    auto listed = list_tokens(home.path()).value();
    ASSERT_EQ(listed.size(), 2u);
    // The token issued second is listed first.
    EXPECT_EQ(listed[0].jti, meta2.jti);

    auto who = authenticate_with_refresh_token(first, home.path()).value();
    EXPECT_EQ(who.client_id, "desk");
    EXPECT_TRUE(who.is_external);
    EXPECT_EQ(who.scopes, Scopes{Scope::MemoryRead});

    // Authenticates `first` as if the clock stood `secs` seconds after issue. Flooring to whole
    // seconds keeps a fractional issue time from shifting the boundary checked below.
    auto at = [&](std::int64_t secs) {
        auto issued = std::chrono::floor<std::chrono::seconds>(meta.issued_at);
        return authenticate_with_refresh_token(first, home.path(), issued + std::chrono::seconds(secs));
    };
    // Expiry is exclusive: the token works at 7,775,999 seconds and is refused at 7,776,000, which
    // is 90 days of 86,400 seconds.
    EXPECT_TRUE(at(7'776'000 - 1));
    EXPECT_EQ(at(7'776'000).error().to_string(), "API key expired (90 days old, max 30)");

    // An unknown or already revoked jti is a successful call returning false, not an error.
    EXPECT_FALSE(revoke_token(home.path(), "0000000000000000").value());
    EXPECT_TRUE(revoke_token(home.path(), meta.jti).value());
    EXPECT_FALSE(revoke_token(home.path(), meta.jti).value());
    // A revoked token gets the same answer as one that was never issued.
    EXPECT_EQ(authenticate_with_refresh_token(first, home.path()).error().to_string(), "API key not found in registry");

    std::string unknown = "vlm_refresh_dev_" + std::string(64, 'a');
    EXPECT_EQ(authenticate_with_refresh_token(unknown, home.path()).error().to_string(), "API key not found in registry");
    // One secret is a character short, the other has 64 characters but an uppercase letter. Both
    // fail on format, before the registry answer can apply.
    for (auto bad : {"vlm_refresh_dev_" + std::string(63, 'a'), "vlm_refresh_dev_A" + std::string(63, 'a')})
        EXPECT_EQ(authenticate_with_refresh_token(bad, home.path()).error().to_string(), "API key has invalid format");
}

TEST(RefreshTokenCommands, IssueListAndRevokeOutput) {
    vellomar::test::TempHome home;
    auto empty = run_vellomar({"mcp", "list-tokens"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "No refresh tokens issued yet.\n"
                         "Use `vellomar mcp issue-refresh-token --client-id <id> --scopes <list>`.\n");

    // The empty item between the two commas is looked up as a scope, so the message ends with an
    // empty name.
    auto bad = run_vellomar({"mcp", "issue-refresh-token", "--client-id", "c", "--scopes", "memory:read,,admin"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(bad.err.ends_with("Error: config error: invalid --scopes: Unknown scope: \n")) << bad.err;

    auto issued = run_vellomar({"mcp", "issue-refresh-token", "--client-id", "desk", "--scopes", "memory:read, admin"});
    ASSERT_EQ(issued.code, 0) << issued.err;
    auto token_at = issued.out.find("    vlm_refresh_dev_");
    ASSERT_NE(token_at, std::string::npos);
    // Skips the four-space indent and takes 80 characters: the prefix (12), `dev_` (4) and the
    // secret (64).
    auto token = issued.out.substr(token_at + 4, 12 + 4 + 64);
    auto jti = token_hash(token).substr(0, 16);
    EXPECT_TRUE(issued.out.starts_with(
        "\n\U0001F511 Refresh token issued \u2014 copy NOW (it will not be shown again):\n\n    vlm_refresh_dev_"));
    EXPECT_NE(issued.out.find(fmt::format("\n    jti        : {}\n    client_id  : desk\n    scopes     : memory:read, "
                                          "admin\n    is_external: false\n    issued_at  : ",
                                          jti)),
              std::string::npos);
    EXPECT_NE(issued.out.find(" (90 days)\n\nNext steps:\n"), std::string::npos);
    EXPECT_TRUE(issued.out.ends_with("        vellomar mcp revoke-token <old-jti>\n"));

    auto listed = run_vellomar({"mcp", "list-tokens"});
    std::string rule;
    // The rule spans the table: columns of 18, 20, 10, 12 and 32 plus four separating spaces make
    // 96.
    for (int i = 0; i < 96; ++i) rule += "\u2500";
    // Just after issue slightly less than 90 days remain, and whole days are printed, hence `89d`.
    EXPECT_EQ(listed.out, fmt::format("{:<18} {:<20} {:<10} {:<12} {:<32}\n{}\n{:<18} {:<20} {:<10} {:<12} {:<32}\n", "jti",
                                      "client_id", "status", "remaining", "scopes", rule, jti, "desk", "active", "89d",
                                      "memory:read,admin"));

    EXPECT_EQ(run_vellomar({"mcp", "revoke-token", jti}).out, fmt::format("\u2714 Token {} revoked.\n", jti));
    EXPECT_EQ(run_vellomar({"mcp", "revoke-token", jti}).out,
              fmt::format("\u26A0 No active token with jti={} (already revoked or never existed).\n", jti));
    // A revoked token stays in the listing, with a dash in place of its remaining days.
    EXPECT_NE(run_vellomar({"mcp", "list-tokens"}).out.find("revoked    \u2014"), std::string::npos);
}

}  // namespace
}  // namespace vellomar::mcp::test
