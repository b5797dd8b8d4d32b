/*
 * Issues, lists, revokes and checks refresh tokens held in a SQLite table. Each of these four
 * operations opens the database anew through open_tokens, which also creates the table, so none
 * depends on an earlier call and no state is kept in memory. Issuing returns the raw text and
 * stores its hash; authenticating checks the text's shape, hashes it the same way and finds the
 * row by that hash. Listing and authentication both decode rows through read_row. Revoking only
 * stamps the row, so a revoked token is still listed.
 */
#include "mcp/refresh_tokens.hpp"

#include "core/digest.hpp"
#include "core/sqlite_store.hpp"
#include "core/uuid.hpp"

#include <array>
#include <fmt/core.h>

namespace vellomar::mcp {

namespace {

// Run on each open; IF NOT EXISTS makes it a no-op on a file that already has the table, so a
// column added here would not reach such a file. Times are whole Unix seconds, and a null
// revoked_at means not revoked.
constexpr std::string_view TOKEN_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS refresh_tokens (
    jti TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL UNIQUE,
    client_id TEXT NOT NULL,
    scopes TEXT NOT NULL,
    is_external INTEGER NOT NULL DEFAULT 0,
    issued_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_refresh_client_id ON refresh_tokens(client_id);
CREATE INDEX IF NOT EXISTS idx_refresh_expires_at ON refresh_tokens(expires_at);
)";

// The column order is a contract: read_row takes the columns by position, 0 to 6, and
// authenticate_with_refresh_token tests position 6 itself.
constexpr std::string_view META_COLUMNS =
    "SELECT jti, client_id, scopes, is_external, issued_at, expires_at, revoked_at FROM refresh_tokens";

// No label contains an underscore, which lets is_refresh_token_format take the first one after the
// prefix as the separator.
bool is_label(std::string_view env) { return env == "prod" || env == "staging" || env == "dev"; }

// The file keeps SQLite's default rollback journal: several short-lived processes (each agent's
// server, the commands) open it for one statement at a time.
core::SqliteResult<core::Db> open_tokens(const std::filesystem::path& home) {
    auto db = core::Db::open(home / "mcp_tokens.db");
    if (!db) return db;
    if (auto r = db->exec("PRAGMA journal_mode=DELETE;"); !r) return std::unexpected(r.error());
    if (auto r = db->exec(TOKEN_SCHEMA); !r) return std::unexpected(r.error());
    return db;
}

std::int64_t unix_secs(core::Timestamp t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Years 1 to 9999 only: the RFC 3339 form cannot show the others.
std::optional<core::Timestamp> from_unix(std::int64_t secs) {
    constexpr std::int64_t MIN = -62'135'596'800, MAX = 253'402'300'799;
    if (secs < MIN || secs > MAX) return std::nullopt;
    return core::Timestamp(std::chrono::seconds(secs));
}

std::string join_scopes(const Scopes& scopes) {
    std::string out;
    for (auto s : scopes) {
        if (!out.empty()) out += ',';
        out += scope_text(s);
    }
    return out;
}

struct RawRow {
    RefreshTokenMeta meta;
    // False when the stored issue or expiry time is outside from_unix's range. read_row then fills
    // in the current time, which a listing shows but authentication refuses.
    bool times_ok = true;
};

RawRow read_row(const core::Statement& st) {
    RawRow r;
    r.meta.jti = st.column_text(0);
    r.meta.client_id = st.column_text(1);
    // Scopes that do not parse become the empty set: the row is still read, but grants none.
    r.meta.scopes = parse_scopes(st.column_text(2)).value_or(Scopes{});
    r.meta.is_external = st.column_int(3) != 0;
    auto issued = from_unix(st.column_int(4));
    auto expires = from_unix(st.column_int(5));
    r.times_ok = issued && expires;
    auto now = core::now_utc();
    r.meta.issued_at = issued.value_or(now);
    r.meta.expires_at = expires.value_or(now);
    if (auto revoked = st.column_opt_int(6)) r.meta.revoked_at = from_unix(*revoked);
    return r;
}

}  // namespace

std::string token_hash(std::string_view token) { return core::sha256_hex(token); }

bool is_refresh_token_format(std::string_view text) {
    if (!text.starts_with(REFRESH_TOKEN_PREFIX)) return false;
    text.remove_prefix(REFRESH_TOKEN_PREFIX.size());
    auto sep = text.find('_');
    if (sep == std::string_view::npos || !is_label(text.substr(0, sep))) return false;
    auto digits = text.substr(sep + 1);
    // 32 random bytes make 64 hex digits, so a whole prod token has 12 + 4 + 1 + 64 = 81
    // characters.
    if (digits.size() != 64) return false;
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::expected<std::pair<std::string, RefreshTokenMeta>, AuthError> issue_refresh_token(
    const std::filesystem::path& home, std::string_view env, std::string_view client_id, const Scopes& scopes,
    bool is_external) {
    if (!is_label(env)) return std::unexpected(AuthError::invalid_format());
    auto db = open_tokens(home);
    if (!db) return std::unexpected(AuthError::invalid_format());
    std::array<std::uint8_t, 32> bytes{};
    core::random_bytes(bytes.data(), bytes.size());
    std::string token = fmt::format("{}{}_{}", REFRESH_TOKEN_PREFIX, env, core::to_hex(bytes));
    RefreshTokenMeta meta;
    auto hash = token_hash(token);
    // The first 16 of the hash's 64 hex digits name the row for listing and revoking. They cannot
    // authenticate, since that lookup hashes the raw text. Should two tokens share them, the
    // primary key makes the insert fail and no token is returned.
    meta.jti = hash.substr(0, 16);
    meta.client_id = std::string(client_id);
    meta.scopes = scopes;
    meta.is_external = is_external;
    meta.issued_at = core::now_utc();
    meta.expires_at = meta.issued_at + std::chrono::seconds(REFRESH_TOKEN_LIFETIME_SECS);
    auto st = db->prepare(
        "INSERT INTO refresh_tokens (jti, token_hash, client_id, scopes, is_external, issued_at, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st) return std::unexpected(AuthError::invalid_format());
    // Taken once, so the stored times differ by exactly the lifetime: issued at 1,000, a token
    // expires at 7,777,000, 90 days later.
    auto issued = unix_secs(meta.issued_at);
    st->bind_all(meta.jti, hash, meta.client_id, join_scopes(scopes), static_cast<std::int64_t>(is_external), issued,
                 issued + REFRESH_TOKEN_LIFETIME_SECS);
    if (!st->run()) return std::unexpected(AuthError::invalid_format());
    return std::pair{std::move(token), std::move(meta)};
}

std::expected<std::vector<RefreshTokenMeta>, std::string> list_tokens(const std::filesystem::path& home) {
    auto db = open_tokens(home);
    if (!db) return std::unexpected(db.error().to_string());
    // issued_at has whole seconds only, so rowid puts tokens issued within the same second in
    // order.
    auto st = db->prepare(fmt::format("{} ORDER BY issued_at DESC, rowid DESC", META_COLUMNS));
    if (!st) return std::unexpected(st.error().to_string());
    auto rows = core::collect(*st, [](const core::Statement& s) { return read_row(s).meta; });
    if (!rows) return std::unexpected(rows.error().to_string());
    return std::move(*rows);
}

std::expected<bool, std::string> revoke_token(const std::filesystem::path& home, std::string_view jti) {
    auto db = open_tokens(home);
    if (!db) return std::unexpected(db.error().to_string());
    // The null test keeps the first revocation time. A second call changes no row and gives false,
    // as an unknown jti does.
    auto st = db->prepare("UPDATE refresh_tokens SET revoked_at = ?1 WHERE jti = ?2 AND revoked_at IS NULL");
    if (!st) return std::unexpected(st.error().to_string());
    st->bind_all(unix_secs(core::now_utc()), jti);
    if (auto r = st->run(); !r) return std::unexpected(r.error().to_string());
    return db->changes() > 0;
}

std::expected<Principal, AuthError> authenticate_with_refresh_token(std::string_view token,
                                                                    const std::filesystem::path& home,
                                                                    core::Timestamp now) {
    // Tested before the database is opened, so text of the wrong shape costs no file access.
    if (!is_refresh_token_format(token)) return std::unexpected(AuthError::invalid_format());
    auto db = open_tokens(home);
    if (!db) return std::unexpected(AuthError::invalid_format());
    auto st = db->prepare(fmt::format("{} WHERE token_hash = ?1", META_COLUMNS));
    if (!st) return std::unexpected(AuthError::invalid_format());
    st->bind(1, token_hash(token));
    auto found = st->step();
    if (!found) return std::unexpected(AuthError::invalid_format());
    if (!*found) return std::unexpected(AuthError::not_found());
    auto row = read_row(*st);
    if (!row.times_ok) return std::unexpected(AuthError::invalid_format());
    // Reads the raw column, not meta.revoked_at: from_unix turns an out-of-range revocation time
    // into none, and the token would then pass as not revoked.
    if (!st->is_null(6)) return std::unexpected(AuthError::not_found());
    // The expiry second itself is already too late: with expiry 7,777,000, a token passes at
    // 7,776,999 and fails at 7,777,000. The error carries whole days since issue, not since
    // expiry, here 90.
    if (unix_secs(row.meta.expires_at) <= unix_secs(now)) {
        auto days = (unix_secs(now) - unix_secs(row.meta.issued_at)) / core::SECONDS_PER_DAY;
        return std::unexpected(AuthError::expired(static_cast<std::uint64_t>(days)));
    }
    return Principal{row.meta.client_id, row.meta.scopes, row.meta.issued_at, row.meta.is_external};
}

}  // namespace vellomar::mcp
