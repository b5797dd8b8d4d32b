/*
 * Exercises JwtConfig in two halves: how it gets its key from the jwt_secret file, and which
 * tokens it issues, accepts and refuses once it has one. The key tests each work in a temporary
 * home and compare keys indirectly, by signing with one config and verifying with another. The
 * token tests mostly pass a fixed time to the _at methods, so lifetimes come out exact. They take
 * issued tokens apart with part(), and build irregular but correctly signed ones with forge(), so
 * that a refusal can be traced to one cause.
 */
#include "auth/jwt.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/log.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

namespace vellomar::auth {
namespace {

constexpr std::int64_t NOW = 1'700'000'000;
// Parentheses matter: this is 32 copies of 'k', while braces would make a two-character string. 32
// bytes is also the shortest key file accepted in ShortFilesStopTheStartAndStayAsTheyAre.
const std::string SECRET(32, 'k');

std::string b64url(std::string_view bytes) {
    return core::base64_encode(bytes, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
}

// Decodes one dot-separated part: 0 is the header, 1 the payload, 2 the signature. For "aa.bb.cc"
// and index 1, start moves to 3, end is 5 and "bb" is decoded; the last part has no dot after it
// and runs to the end. The token must hold at least `index` dots and valid unpadded Base64.
std::string part(const std::string& token, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
    auto end = token.find('.', start);
    auto text = token.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto bytes = core::base64_decode(text, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
    return std::string(bytes->begin(), bytes->end());
}

// A token of our own making: any header and payload text, signed with HMAC-SHA-256 under `key`.
std::string forge(std::string_view header, std::string_view payload, const std::string& key = SECRET) {
    // The MAC covers the encoded text including the dot, not the raw JSON, so even a change of
    // spacing in the payload gives another signature.
    auto signing_input = b64url(header) + "." + b64url(payload);
    auto mac = core::hmac_sha256(key, signing_input);
    return signing_input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// A complete payload that verifies at NOW, ten seconds before it expires. Tests alter one member
// of a copy, so that member alone explains the outcome.
nlohmann::ordered_json access_payload() {
    return {{"sub", "u1"},  {"email", "a@x"}, {"role", "admin"}, {"bound_agents", nlohmann::json::array()},
            {"access_levels", nlohmann::json::object()}, {"exp", NOW + 10}, {"iat", NOW}, {"token_type", "access"}};
}

User user() { return User{"u-123", "Ann@Example.com", "Ann", UserRole::Manager, UserStatus::Active, "t", "t", {}}; }

TEST(JwtSecret, CreatedOwnerOnlyOnceThenReused) {
    test::TempHome home;
    test::InfoLogs info;
    log::Capture logs;
    auto first = JwtConfig::load_or_generate(home.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(logs.contains("Generated new JWT secret at " + (home / "jwt_secret").string()));
    struct stat st{};
    ASSERT_EQ(::stat((home / "jwt_secret").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
    // and write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);
    EXPECT_FALSE(std::filesystem::exists(home / "jwt_secret.tmp"));

    log::Capture again;
    auto second = JwtConfig::load_or_generate(home.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(again.contains("Generated new JWT secret"));
    // Signing with the first config and verifying with the second shows that both hold the same
    // key without exposing it.
    auto token = first->issue_refresh_token("u1");
    EXPECT_TRUE(second->verify_refresh_token(*token)) << "the second start uses the same key";
}

TEST(JwtSecret, RacingFirstStartsAgreeOnOneKey) {
    test::TempHome home;
    // All slots exist before a thread starts, so the references stay valid, and each thread writes
    // only its own slot, which needs no lock. A slot left empty marks a start that failed.
    std::vector<std::optional<JwtConfig>> configs(4);
    std::vector<std::thread> threads;
    for (auto& slot : configs) {
        threads.emplace_back([&home, &slot] {
            if (auto c = JwtConfig::load_or_generate(home.path())) slot.emplace(std::move(*c));
        });
    }
    for (auto& t : threads) t.join();
    auto token = *configs[0]->issue_refresh_token("u");
    // One token from the first slot has to verify under all four configs; a thread that kept a key
    // of its own would fail here.
    for (const auto& c : configs) {
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->verify_refresh_token(token));
    }
    EXPECT_EQ(std::filesystem::file_size(home / "jwt_secret"), 64u);
}

// A new key signs before its file is written; an opener meanwhile waits for that file and reads
// the same key, and one made without the lock is refused rather than silently differing.
TEST(JwtSecret, ANewKeySignsBeforeItsFileIsInPlaceAndOthersWaitForIt) {
    test::TempHome home;
    auto opening = JwtConfig::open_key(home.path());
    ASSERT_TRUE(opening) << opening.error();
    auto token = *opening->config().issue_refresh_token("u");
    // The token above was signed while the key existed only in memory.
    EXPECT_FALSE(std::filesystem::exists(home / "jwt_secret"));

    // The outer optional stays empty until the racer has stored a result; the inner result tells
    // whether loading worked.
    std::optional<AuthResult<JwtConfig>> other;
    std::thread racer([&] { other = JwtConfig::load_or_generate(home.path()); });
    // However far the racer got, it cannot make a key of its own while this one is open.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Has to come before the join: the racer waits for the key file, and this call puts it in
    // place.
    ASSERT_TRUE(opening->place());
    racer.join();
    ASSERT_TRUE(other && *other) << (other ? other->error() : "");
    EXPECT_TRUE((*other)->verify_refresh_token(token));
    EXPECT_EQ(std::filesystem::file_size(home / "jwt_secret"), 64u);
    EXPECT_TRUE(opening->place()) << "placing twice does nothing";

    test::TempHome raced;
    auto mine = JwtConfig::open_key(raced.path());
    ASSERT_TRUE(mine);
    // Writes the file directly while `mine` is still open, standing in for a process that ignores
    // the lock.
    raced.write("jwt_secret", std::string(64, 'x'));
    auto placed = mine->place();
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().ends_with("appeared while its key was being made; restart to use that one")) << placed.error();
    EXPECT_EQ(raced.read("jwt_secret"), std::string(64, 'x')) << "never overwritten";
}

TEST(JwtSecret, ShortFilesStopTheStartAndStayAsTheyAre) {
    struct Case { std::size_t size; bool accepted; };
    for (auto c : {Case{0, false}, Case{31, false}, Case{32, true}, Case{100, true}}) {
        test::TempHome home;
        // The content is a control byte, not text, so the key is taken as raw bytes of any value.
        std::string secret(c.size, '\x07');
        home.write("jwt_secret", secret);
        auto config = JwtConfig::load_or_generate(home.path());
        ASSERT_EQ(bool(config), c.accepted) << c.size;
        if (!c.accepted) {
            EXPECT_EQ(config.error(), "jwt_secret is too short (corrupted?), delete and restart");
            EXPECT_EQ(home.read("jwt_secret"), secret) << "never overwritten";
            continue;
        }
        // The whole file is the key: a token signed under all of its bytes verifies.
        auto theirs = JwtConfig::from_secret(secret);
        EXPECT_TRUE(config->verify_refresh_token(*theirs->issue_refresh_token("u")));
        // For 100 bytes this is the first 32, which would verify if the rest were ignored. For 32
        // bytes it is the same key plus "x". A zero byte would not do there: HMAC pads short keys
        // with zeros, so both keys would sign alike.
        auto shorter = JwtConfig::from_secret(secret.substr(0, 32) + (c.size > 32 ? "" : "x"));
        EXPECT_FALSE(config->verify_refresh_token(*shorter->issue_refresh_token("u"))) << c.size;
    }
}

TEST(JwtSecret, UnreadableSecretIsAnError) {
    test::TempHome home;
    // A directory under the file's name makes reading fail for any user, whereas permission bits
    // would not stop root.
    std::filesystem::create_directory(home / "jwt_secret");
    auto config = JwtConfig::load_or_generate(home.path());
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().starts_with("failed to read jwt_secret: ")) << config.error();
}

TEST(JwtTokens, AccessTokenHeaderPayloadAndLifetime) {
    auto config = *JwtConfig::from_secret(SECRET);
    // "nova" is bound twice on purpose. The bound_agents list keeps both entries in order, while
    // access_levels has one value per name and the later binding wins: operator, not owner.
    std::vector<UserAgentBinding> bindings = {{"u-123", "nova", AccessLevel::Owner, "t"},
                                              {"u-123", "orion", AccessLevel::Viewer, "t"},
                                              {"u-123", "nova", AccessLevel::Operator, "t"}};
    auto token = config.issue_access_token_at(user(), bindings, NOW);
    ASSERT_TRUE(token);
    EXPECT_EQ(std::count(token->begin(), token->end(), '.'), 2);
    EXPECT_EQ(token->find('='), std::string::npos);

    auto header = nlohmann::json::parse(part(*token, 0));
    EXPECT_EQ(header, nlohmann::json({{"typ", "JWT"}, {"alg", "HS256"}}));
    // ordered_json keeps the members in the order they were written; plain json would sort them
    // and hide a change of order.
    auto payload = nlohmann::ordered_json::parse(part(*token, 1));
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sub", "email", "role", "bound_agents", "access_levels", "exp", "iat",
                                              "token_type"}));
    EXPECT_EQ(payload["sub"], "u-123");
    EXPECT_EQ(payload["email"], "Ann@Example.com");
    EXPECT_EQ(payload["role"], "manager");
    EXPECT_EQ(payload["bound_agents"], nlohmann::json({"nova", "orion", "nova"}));
    EXPECT_EQ(payload["access_levels"], nlohmann::json({{"nova", "operator"}, {"orion", "viewer"}}));
    EXPECT_EQ(payload["iat"], NOW);
    // An access token lives 1800 seconds, or 30 minutes.
    EXPECT_EQ(payload["exp"], NOW + 1800);
    EXPECT_EQ(payload["token_type"], "access");

    auto claims = config.verify_access_token_at(*token, NOW);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->access_levels.at("nova"), "operator");
    EXPECT_EQ(claims->exp - claims->iat, 1800u);

    // Without bindings both members are still written, as an empty array and an empty object, not
    // as null or left out.
    auto bare = config.issue_access_token_at(user(), {}, NOW);
    auto bare_payload = nlohmann::json::parse(part(*bare, 1));
    EXPECT_EQ(bare_payload["bound_agents"], nlohmann::json::array());
    EXPECT_EQ(bare_payload["access_levels"], nlohmann::json::object());
}

TEST(JwtTokens, RefreshTokenCarriesOnlyTheId) {
    auto config = *JwtConfig::from_secret(SECRET);
    auto token = config.issue_refresh_token_at("u-123", NOW);
    auto payload = nlohmann::json::parse(part(*token, 1));
    // A refresh token has the same members as an access token, with the unused ones empty. Its
    // lifetime is 7 * 24 * 3600 = 604800 seconds, seven days.
    EXPECT_EQ(payload, nlohmann::json({{"sub", "u-123"}, {"email", ""}, {"role", ""},
                                       {"bound_agents", nlohmann::json::array()},
                                       {"access_levels", nlohmann::json::object()}, {"exp", NOW + 604800},
                                       {"iat", NOW}, {"token_type", "refresh"}}));
    auto claims = config.verify_refresh_token_at(*token, NOW);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->sub, "u-123");
}

TEST(JwtTokens, EachKindIsRefusedAsTheOther) {
    auto config = *JwtConfig::from_secret(SECRET);
    auto access = *config.issue_access_token_at(user(), {}, NOW);
    auto refresh = *config.issue_refresh_token_at("u", NOW);
    // Both tokens carry a good signature under the same key and are unexpired, so only token_type
    // separates them.
    EXPECT_EQ(config.verify_refresh_token_at(access, NOW).error(), "not a refresh token");
    EXPECT_EQ(config.verify_access_token_at(refresh, NOW).error(), "not an access token");
    auto odd = access_payload();
    // The kind is compared with its case: "Access" is not "access".
    odd["token_type"] = "Access";
    EXPECT_EQ(config.verify_access_token_at(forge(R"({"alg":"HS256"})", odd.dump()), NOW).error(), "not an access token");
}

TEST(JwtTokens, ExpiryHasNoLeeway) {
    auto config = *JwtConfig::from_secret(SECRET);
    auto token = *config.issue_access_token_at(user(), {}, NOW);
    // The expiry second itself still counts as valid: exp is NOW + 1800, which passes, and one
    // second later fails.
    EXPECT_TRUE(config.verify_access_token_at(token, NOW + 1800));
    EXPECT_EQ(config.verify_access_token_at(token, NOW + 1801).error(), "JWT verify error: expired signature");
    EXPECT_TRUE(config.verify_access_token(*config.issue_access_token(user(), {}))) << "the real clock";
}

TEST(JwtTokens, TamperedOrForeignTokensAreRefused) {
    auto config = *JwtConfig::from_secret(SECRET);
    auto good = *config.issue_access_token_at(user(), {}, NOW);
    auto payload = access_payload().dump();
    // Picks a replacement that differs from the current last character: 'A' becomes 'B', anything
    // else becomes 'A'.
    auto flip_last = [](std::string t) {
        t.back() = t.back() == 'A' ? 'B' : 'A';
        return t;
    };
    auto dot2 = good.rfind('.');
    auto with_aud = access_payload();
    with_aud["aud"] = "dashboard";
    auto without_levels = access_payload();
    without_levels.erase("access_levels");
    auto string_exp = access_payload();
    // The right time in the wrong type: a number written as a string is not converted.
    string_exp["exp"] = std::to_string(NOW + 10);
    auto negative_exp = access_payload();
    // Expected to fail as a malformed payload, not as an expired token.
    negative_exp["exp"] = -1;

    struct Case { std::string name, token, reason; };
    // Apart from "other key", the forged tokens are signed with SECRET, so their refusal comes
    // from the header or payload. "signature removed" keeps the second dot and so has three parts,
    // the last one empty; "two parts" drops that dot and is refused for its shape instead.
    for (const auto& c : std::vector<Case>{
             {"signature changed", flip_last(good), "invalid signature"},
             {"signature removed", good.substr(0, dot2 + 1), "invalid signature"},
             {"payload swapped", good.substr(0, good.find('.') + 1) + b64url(payload) + good.substr(dot2),
              "invalid signature"},
             {"other key", forge(R"({"alg":"HS256"})", payload, std::string(32, 'z')), "invalid signature"},
             {"alg none", forge(R"({"alg":"none","typ":"JWT"})", payload), "invalid algorithm"},
             {"alg HS512", forge(R"({"alg":"HS512","typ":"JWT"})", payload), "invalid algorithm"},
             {"alg lower case", forge(R"({"alg":"hs256"})", payload), "invalid algorithm"},
             {"alg missing", forge(R"({"typ":"JWT"})", payload), "invalid algorithm"},
             {"two parts", good.substr(0, dot2), "malformed token"},
             {"four parts", good + ".x", "malformed token"},
             {"header not JSON", forge("nope", payload), "malformed header"},
             {"padded base64", good + "=", "invalid signature"},
             {"aud present", forge(R"({"alg":"HS256"})", with_aud.dump()), "invalid audience"},
             {"member missing", forge(R"({"alg":"HS256"})", without_levels.dump()), "malformed payload"},
             {"exp as text", forge(R"({"alg":"HS256"})", string_exp.dump()), "malformed payload"},
             {"exp negative", forge(R"({"alg":"HS256"})", negative_exp.dump()), "malformed payload"},
             {"payload not JSON", forge(R"({"alg":"HS256"})", "{"), "malformed payload"},
         }) {
        auto r = config.verify_access_token_at(c.token, NOW);
        ASSERT_FALSE(r) << c.name;
        // Compares only the start, so the message may add detail after the reason.
        EXPECT_TRUE(r.error().starts_with("JWT verify error: " + c.reason)) << c.name << ": " << r.error();
    }
    // Unknown members are ignored, and the header needs no `typ`.
    auto extra = access_payload();
    // Lies 1000 seconds after the time of verification, yet the token passes: a not-before time is
    // not enforced.
    extra["nbf"] = NOW + 1000;
    extra["jti"] = "x";
    EXPECT_TRUE(config.verify_access_token_at(forge(R"({"alg":"HS256"})", extra.dump()), NOW));
}

TEST(JwtTokens, TextThatIsNotUtf8CannotBeEncoded) {
    auto config = *JwtConfig::from_secret(SECRET);
    auto bad = user();
    // Neither byte can occur in UTF-8. The failure must come back as an error result, not as an
    // exception from the JSON library.
    bad.email = "\xff\xfe";
    auto r = config.issue_access_token_at(bad, {}, NOW);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("JWT encode error: ")) << r.error();
}

}  // namespace
}  // namespace vellomar::auth
