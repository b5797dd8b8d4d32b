/*
 * Signs and verifies the access and refresh tokens, JWTs with an HMAC-SHA256 signature, and keeps
 * the one key both kinds share in jwt_secret under the home directory. open_key reads that key or
 * makes a new one, which lives only in memory until place() puts it on disk; load_or_generate does
 * both steps. Issuing fills a Claims and hands it to sign. Verifying runs through
 * verify_token_inner, and the token type is compared last. The methods ending in _at take the time
 * as an argument; their counterparts pass the system clock.
 */
#include "auth/jwt.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <system_error>

#include <fcntl.h>

namespace vellomar::auth {

namespace {

constexpr std::string_view JWT_TARGET = "vellomar_auth::jwt";

// Every token this program signs has this header, so its encoded form is a constant.
constexpr std::string_view JWT_HEADER = R"({"typ":"JWT","alg":"HS256"})";

// The URL-safe alphabet has no dot, so the dots that join the three parts of a token can't be
// confused with their content.
std::string b64url(std::string_view bytes) {
    return core::base64_encode(bytes, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
}

// The digest is encoded as raw bytes, not as hex: its 32 bytes become 43 characters without
// padding.
std::string b64url(const core::Sha256Digest& bytes) {
    return core::base64_encode(std::span<const std::uint8_t>(bytes), core::Base64Alphabet::UrlSafe,
                               core::Base64Padding::None);
}

std::expected<std::string, std::string> b64url_decode(std::string_view text) {
    auto bytes = core::base64_decode(text, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::string(bytes->begin(), bytes->end());
}

// Whole seconds since 1970, the unit of iat and exp.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives the refusals of verify_token_inner their common prefix; a wrong token type is reported
// without it.
std::unexpected<std::string> verify_error(std::string_view reason) {
    return std::unexpected(fmt::format("JWT verify error: {}", reason));
}

// The eight members, each present with its JSON type; anything else in the payload is ignored.
std::expected<Claims, std::string> read_claims(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected("payload is not a JSON object");
    // Both readers write to out only after the type check, and name the field in the error.
    auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
        auto it = j.find(key);
        if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
        out = it->get<std::string>();
        return {};
    };
    auto number = [&](const char* key, std::uint64_t& out) -> std::expected<void, std::string> {
        auto it = j.find(key);
        if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        // The parser stores 5 as unsigned, while a value built in code may hold it as signed, so
        // both forms pass. -1, 5.0 and "5" are refused.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
            return std::unexpected(fmt::format("invalid type for `{}`, expected an unsigned integer", key));
        }
        out = it->get<std::uint64_t>();
        return {};
    };
    Claims c;
    // All six readers run while the list is built; the loop then reports the first failure in list
    // order, so a payload without role and exp names role. r is a copy because list elements are
    // const and the error is moved out.
    for (auto r : {text("sub", c.sub), text("email", c.email), text("role", c.role), text("token_type", c.token_type),
                   number("exp", c.exp), number("iat", c.iat)}) {
        if (!r) return std::unexpected(std::move(r.error()));
    }
    // The one optional member, because sign leaves out a generation of 0. A token without it keeps
    // the initial value of c.gen.
    if (auto gen = j.find("gen"); gen != j.end()) {
        if (!gen->is_number_unsigned()) return std::unexpected("invalid type for `gen`, expected an unsigned integer");
        c.gen = gen->get<std::uint64_t>();
    }
    auto agents = j.find("bound_agents");
    if (agents == j.end()) return std::unexpected("missing field `bound_agents`");
    if (!agents->is_array()) return std::unexpected("invalid type for `bound_agents`, expected an array");
    for (const auto& a : *agents) {
        if (!a.is_string()) return std::unexpected("invalid type in `bound_agents`, expected a string");
        c.bound_agents.push_back(a.get<std::string>());
    }
    auto levels = j.find("access_levels");
    if (levels == j.end()) return std::unexpected("missing field `access_levels`");
    if (!levels->is_object()) return std::unexpected("invalid type for `access_levels`, expected an object");
    for (const auto& [name, level] : levels->items()) {
        if (!level.is_string()) return std::unexpected("invalid type in `access_levels`, expected a string");
        c.access_levels[name] = level.get<std::string>();
    }
    return c;
}

}  // namespace

// Both a key read from disk and a new one pass through here, so no JwtConfig made this way has a
// shorter key. Only the length is checked. Replacing the key makes every token signed with the old
// one fail verification.
AuthResult<JwtConfig> JwtConfig::from_secret(std::string_view secret) {
    if (secret.size() < JWT_SECRET_MIN_BYTES) return std::unexpected("jwt_secret is too short (corrupted?), delete and restart");
    return AuthResult<JwtConfig>(JwtConfig(secret));
}

// The config is handed out only once place() has succeeded, so no token is signed with a key that
// failed to reach the disk.
AuthResult<JwtConfig> JwtConfig::load_or_generate(const std::filesystem::path& home) {
    auto opening = open_key(home);
    if (!opening) return std::unexpected(std::move(opening.error()));
    if (auto placed = opening->place(); !placed) return std::unexpected(std::move(placed.error()));
    return opening->config();
}

namespace {

// The link itself is examined, not its target, so a dangling symlink counts as present and leads
// to a read error instead of a new key. A status that can't be read counts as missing.
bool missing(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(path, ec);
    return ec || st.type() == std::filesystem::file_type::not_found;
}

// The bytes are the key exactly as stored, with nothing trimmed: a newline added by an editor
// makes it a different key.
AuthResult<JwtConfig> read_key(const std::filesystem::path& path) {
    auto bytes = core::read_bytes(path);
    if (!bytes) return std::unexpected(fmt::format("failed to read jwt_secret: {}", bytes.error().message()));
    return JwtConfig::from_secret(*bytes);
}

}  // namespace

AuthResult<JwtKeyOpening> JwtConfig::open_key(const std::filesystem::path& home) {
    auto path = home / "jwt_secret";
    auto read = [&path]() -> AuthResult<JwtKeyOpening> {
        auto config = read_key(path);
        if (!config) return std::unexpected(std::move(config.error()));
        // An empty path marks a key that is already on disk, which leaves place() nothing to do.
        return JwtKeyOpening(std::move(*config), {}, -1);
    };
    if (!missing(path)) return read();
    // Whoever makes the key holds the lock until its file is in place; an opener that finds no
    // file waits here for that one instead of making a key of its own.
    const auto lock_path = home / "jwt_secret.lock";
    // The lock is a file of its own because jwt_secret must not exist before it is complete.
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
    // lock on; O_NOFOLLOW makes the open fail when the name is a symlink.
    core::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return std::unexpected(fmt::format("failed to write jwt_secret.tmp: cannot open {}: {}", lock_path.string(),
                                           std::error_code(errno, std::generic_category()).message()));
    if (auto ec = core::platform::flock_exclusive(lock.get()))
        return std::unexpected(fmt::format("failed to write jwt_secret.tmp: cannot lock {}: {}", lock_path.string(),
                                           ec.message()));
    // Looks again now that the lock is held: if two processes both found no file, the second gets
    // here after the first has placed its key, and must read that one.
    if (!missing(path)) return read();
    std::string secret(JWT_SECRET_NEW_BYTES, '\0');
    core::random_bytes(secret.data(), secret.size());  // ends the process rather than fall back to weak bytes
    auto config = from_secret(secret);
    if (!config) return std::unexpected(std::move(config.error()));
    // The descriptor moves into the opening still locked, so other openers keep waiting until
    // place() lets go. Closing it here would let one of them make a second key.
    return JwtKeyOpening(std::move(*config), std::move(path), lock.release());
}

AuthResult<void> JwtKeyOpening::place() {
    if (path_.empty()) return {};
    // Emptying path_ makes a further call return at once; the local copy serves the write and the
    // messages.
    const auto path = std::exchange(path_, {});
    // Owner-only from its creation and linked into place whole: never readable by others, never
    // seen half written, and a file that appeared meanwhile is kept, not replaced.
    auto created = core::create_exclusive_owner_only(path, config_.secret_);
    // Released only after the attempt to write, and whatever its result: a waiting opener then
    // finds the file, or makes a key itself if the write failed.
    lock_.reset();
    if (!created) return std::unexpected(fmt::format("failed to write jwt_secret.tmp: {}", created.error().detail()));
    // The key in config_ is not the one on disk here, so tokens signed with it would stop
    // verifying after a restart. Hence an error instead of carrying on.
    if (!created->created)
        return std::unexpected(fmt::format("{} appeared while its key was being made; restart to use that one", path.string()));
    log::info(JWT_TARGET, "Generated new JWT secret at {}", path.string());
    return {};
}

// The ordered JSON type writes members in the order they are set here.
AuthResult<std::string> JwtConfig::sign(const Claims& c) const {
    nlohmann::ordered_json payload;
    try {
        payload["sub"] = c.sub;
        payload["email"] = c.email;
        payload["role"] = c.role;
        payload["bound_agents"] = c.bound_agents;
        // Set explicitly so that a user without bindings gets {}; an untouched member would be
        // absent, and read_claims refuses a payload without it.
        payload["access_levels"] = nlohmann::ordered_json::object();
        for (const auto& [name, level] : c.access_levels) payload["access_levels"][name] = level;
        payload["exp"] = c.exp;
        payload["iat"] = c.iat;
        payload["token_type"] = c.token_type;
        // Written only once it has moved, so a user who never changed has the tokens they always had.
        if (c.gen != 0) payload["gen"] = c.gen;
        std::string token = b64url(JWT_HEADER);
        token += '.';
        token += b64url(payload.dump());
        // The signature covers the encoded header, the dot and the encoded payload, the same bytes
        // verify_token_inner takes from the token up to its second dot.
        auto signature = core::hmac_sha256(secret_, token);
        token += '.';
        token += b64url(signature);
        return token;
    } catch (const std::exception& e) {  // text that is not UTF-8 cannot be written as JSON
        return std::unexpected(fmt::format("JWT encode error: {}", e.what()));
    }
}

// Role, bindings and generation are a snapshot of the moment of issue: a later change in the
// database does not alter a token already handed out. Verification here returns gen without
// comparing it to the user's current one, so that comparison belongs to the caller.
AuthResult<std::string> JwtConfig::issue_access_token_at(const User& user, std::span<const UserAgentBinding> bindings,
                                                         std::int64_t now) const {
    Claims c;
    c.sub = user.id;
    c.email = user.email;
    c.role = std::string(to_string(user.role));
    for (const auto& b : bindings) {
        c.bound_agents.push_back(b.agent_name);
        // Were an agent to appear twice in bindings, bound_agents would list it twice and the last
        // level would stand.
        c.access_levels[b.agent_name] = std::string(to_string(b.access_level));
    }
    c.iat = static_cast<std::uint64_t>(now);
    c.exp = static_cast<std::uint64_t>(now + ACCESS_TTL_SECS);
    c.token_type = "access";
    c.gen = user.access_generation;
    return sign(c);
}

// Carries only the user's id, so role and bindings have to be looked up again when it is
// exchanged. The other members are still written, since read_claims requires them.
AuthResult<std::string> JwtConfig::issue_refresh_token_at(std::string_view user_id, std::int64_t now) const {
    Claims c;
    c.sub = std::string(user_id);
    c.iat = static_cast<std::uint64_t>(now);
    c.exp = static_cast<std::uint64_t>(now + REFRESH_TTL_SECS);
    c.token_type = "refresh";
    return sign(c);
}

AuthResult<Claims> JwtConfig::verify_token_inner(std::string_view token, std::int64_t now) const {
    auto dot1 = token.find('.');
    // Without a first dot the search is skipped, because npos + 1 wraps to 0. For "a.b.c" the dots
    // are at 1 and 3; "a.b" has no second dot and "a.b.c.d" has a third, so both are refused.
    auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        return verify_error("malformed token: expected three dot-separated parts");
    }
    auto header_text = b64url_decode(token.substr(0, dot1));
    if (!header_text) return verify_error(fmt::format("malformed header: {}", header_text.error()));
    auto header = nlohmann::json::parse(*header_text, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return verify_error("malformed header: not a JSON object");
    auto alg = header.find("alg");
    // The algorithm is fixed here and not chosen by the token, so a header naming "none" or
    // another method fails whatever its signature part holds.
    if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") {
        return verify_error("invalid algorithm: only HS256 is accepted");
    }
    auto signature = b64url_decode(token.substr(dot2 + 1));
    auto expected = core::hmac_sha256(secret_, token.substr(0, dot2));
    // Comes before the payload is decoded, so no claim is read from a token this key did not sign.
    // A signature that does not decode gets the same answer as a wrong one, and the constant-time
    // comparison does not reveal how many leading bytes matched.
    if (!signature ||
        !core::constant_time_equal(std::string_view(*signature),
                                   std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()))) {
        return verify_error("invalid signature");
    }
    auto payload_text = b64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!payload_text) return verify_error(fmt::format("malformed payload: {}", payload_text.error()));
    auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
    if (payload.is_discarded()) return verify_error("malformed payload: not JSON");
    auto claims = read_claims(payload);
    if (!claims) return verify_error(fmt::format("malformed payload: {}", claims.error()));
    // No audience is expected, so a token that names one was made for someone else.
    if (payload.contains("aud")) return verify_error("invalid audience");
    // A token is still good in the second of its exp: with exp 1000 it passes at 1000 and fails at
    // 1001, with no leeway for clocks that differ. A negative time is refused before the cast
    // could turn it into a huge number.
    if (now < 0 || claims->exp < static_cast<std::uint64_t>(now)) return verify_error("expired signature");
    return claims;
}

AuthResult<Claims> JwtConfig::verify_access_token_at(std::string_view token, std::int64_t now) const {
    auto claims = verify_token_inner(token, now);
    // Both kinds are signed with the same key, so this claim alone keeps a long-lived refresh
    // token from serving as an access token. An earlier failure passes through unchanged.
    if (claims && claims->token_type != "access") return std::unexpected("not an access token");
    return claims;
}

AuthResult<Claims> JwtConfig::verify_refresh_token_at(std::string_view token, std::int64_t now) const {
    auto claims = verify_token_inner(token, now);
    // The reverse check: an access token can't be used to obtain new tokens where a refresh token
    // is required.
    if (claims && claims->token_type != "refresh") return std::unexpected("not a refresh token");
    return claims;
}

AuthResult<std::string> JwtConfig::issue_access_token(const User& user, std::span<const UserAgentBinding> bindings) const {
    return issue_access_token_at(user, bindings, unix_now());
}
AuthResult<std::string> JwtConfig::issue_refresh_token(std::string_view user_id) const {
    return issue_refresh_token_at(user_id, unix_now());
}
AuthResult<Claims> JwtConfig::verify_access_token(std::string_view token) const {
    return verify_access_token_at(token, unix_now());
}
AuthResult<Claims> JwtConfig::verify_refresh_token(std::string_view token) const {
    return verify_refresh_token_at(token, unix_now());
}

}  // namespace vellomar::auth
