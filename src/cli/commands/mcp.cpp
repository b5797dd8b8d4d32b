/*
 * Command handlers that start the two MCP servers and issue, revoke and list refresh tokens. Each
 * takes its arguments from the parsed command line, calls the mcp function that does the work on
 * the home folder, and turns a failure into a CommandError. The token commands wrap failures as
 * configuration errors with a prefix naming the step, while the servers pass their error on
 * unchanged. Results go to standard output.
 */
#include "cli/commands/mcp.hpp"

#include "cli/commands/term_style.hpp"
#include "cli/commands/version.hpp"
#include "cli/home.hpp"
#include "cli/runtime.hpp"
#include "mcp/http_server.hpp"
#include "mcp/refresh_tokens.hpp"
#include "mcp/stdio_server.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace vellomar::cli::commands {

namespace {

// std::get throws when the variant holds another alternative, so a handler may only ask for the
// subcommand it was dispatched for.
template <class Sub>
const Sub& mcp_args(const Cli& cli) {
    return std::get<Sub>(std::get<cli::commands::Mcp>(cli.command).command);
}

CommandError config_error(std::string text) { return CommandError(core::Error::config(std::move(text))); }

std::string join(const mcp::Scopes& scopes) {
    std::string out;
    for (auto s : scopes) {
        if (!out.empty()) out += ',';
        out += mcp::scope_text(s);
    }
    return out;
}

// Used for the heading and the rows alike, so the columns line up. The widths 18, 20, 10, 12 and
// 32 plus four spaces make 96, the length of the rule drawn in mcp_list_tokens; change them
// together.
std::string token_row(std::string_view jti, std::string_view client, std::string_view status,
                      std::string_view remaining, std::string_view scopes) {
    return fmt::format("{} {} {} {} {}\n", commands::pad(jti, 18), commands::pad(client, 20), commands::pad(status, 10),
                       commands::pad(remaining, 12), commands::pad(scopes, 32));
}

}  // namespace

CommandResult mcp_server(const Cli&) {
    auto served = mcp::run_mcp_server(vellomar_home(), current_version());
    if (!served) return std::unexpected(CommandError(served.error()));
    return {};
}

// HttpServer sits directly in cli.command, not inside Mcp, so mcp_args does not apply here.
CommandResult http_server(const Cli& cli) {
    const auto& a = std::get<cli::commands::HttpServer>(cli.command);
    // Far beyond any tool call, and short enough for the timer arithmetic.
    constexpr std::uint64_t MAX_TIMEOUT_SECS = 365ull * 24 * 3600;
    // The cap is applied before the value becomes chrono seconds: a timeout of 1000000000000 is
    // cut to 31536000. The --no-sse style flag is inverted, as the config's last field turns the
    // feature on.
    mcp::HttpServerConfig config{a.bind, std::chrono::seconds(std::min(a.timeout_secs, MAX_TIMEOUT_SECS)), !a.no_sse};
    auto served = mcp::run_http_server(vellomar_home(), config, runtime());
    if (!served) return std::unexpected(CommandError(served.error()));
    return {};
}

CommandResult mcp_issue_refresh_token(const Cli& cli) {
    const auto& a = mcp_args<mcp_commands::IssueRefreshToken>(cli);
    // Scopes are parsed before anything is issued, so a bad list fails without creating a token.
    auto scopes = mcp::parse_scopes(a.scopes);
    if (!scopes) return std::unexpected(config_error(fmt::format("invalid --scopes: {}", scopes.error().to_string())));
    auto issued = mcp::issue_refresh_token(vellomar_home(), a.env, a.client_id, *scopes, a.external);
    if (!issued)
        return std::unexpected(config_error(fmt::format("issue refresh token failed: {}", issued.error().to_string())));
    const auto& [token, meta] = *issued;
    std::string out;
    out += "\n\U0001F511 Refresh token issued \u2014 copy NOW (it will not be shown again):\n\n";
    out += fmt::format("    {}\n\n", token);
    out += fmt::format("    jti        : {}\n", meta.jti);
    out += fmt::format("    client_id  : {}\n", meta.client_id);
    // Shows the scopes as they were typed, not the parsed set.
    out += fmt::format("    scopes     : {}\n", a.scopes);
    out += fmt::format("    is_external: {}\n", meta.is_external);
    out += fmt::format("    issued_at  : {}\n", core::to_rfc3339(meta.issued_at));
    // The 90 is a literal, not worked out from expires_at, so a change to the token lifetime has
    // to be made here too.
    out += fmt::format("    expires_at : {} ({} days)\n", core::to_rfc3339(meta.expires_at), 90);
    out += "\nNext steps:\n";
    out += "  1. Paste the token above into the client's `VELLOMAR_MCP_API_KEY` env var.\n";
    out += "  2. Restart the client (e.g. Quit + relaunch Claude Desktop).\n";
    out += "  3. Revoke the old credential after verifying the new one works:\n";
    out += "        vellomar mcp revoke-token <old-jti>\n";
    std::fputs(out.c_str(), stdout);
    return {};
}

CommandResult mcp_revoke_token(const Cli& cli) {
    const auto& jti = mcp_args<mcp_commands::RevokeToken>(cli).jti;
    auto revoked = mcp::revoke_token(vellomar_home(), jti);
    // An error means the revocation itself failed; a false result means no active token matched,
    // which prints a warning but still succeeds.
    if (!revoked) return std::unexpected(config_error(fmt::format("revoke failed: {}", revoked.error())));
    if (*revoked)
        fmt::print("\u2714 Token {} revoked.\n", jti);
    else
        fmt::print("\u26A0 No active token with jti={} (already revoked or never existed).\n", jti);
    return {};
}

CommandResult mcp_list_tokens(const Cli&) {
    // Taken once, so that every row is judged against the same moment.
    const auto now = core::now_utc();
    auto tokens = mcp::list_tokens(vellomar_home());
    if (!tokens) return std::unexpected(config_error(fmt::format("list failed: {}", tokens.error())));
    if (tokens->empty()) {
        std::fputs("No refresh tokens issued yet.\n"
                   "Use `vellomar mcp issue-refresh-token --client-id <id> --scopes <list>`.\n",
                   stdout);
        return {};
    }
    std::string out = token_row("jti", "client_id", "status", "remaining", "scopes");
    // The line character takes several bytes in UTF-8, so it is appended as a string 96 times.
    for (int i = 0; i < 96; ++i) out += "\u2500";
    out += '\n';
    for (const auto& t : *tokens) {
        // Revocation is tested first, so a token both revoked and past its date shows "revoked". A
        // token counts as expired from the exact moment of expires_at.
        std::string_view status = t.revoked_at ? "revoked" : now >= t.expires_at ? "expired" : "active";
        std::string remaining = "\u2014";
        // Only active tokens get a number; the others keep the dash. Days are rounded down, so 36
        // hours left prints 1d and 23 hours prints 0d.
        if (status == "active")
            remaining = fmt::format("{}d", std::chrono::duration_cast<std::chrono::seconds>(t.expires_at - now).count() /
                                               core::SECONDS_PER_DAY);
        out += token_row(t.jti, t.client_id, status, remaining, join(t.scopes));
    }
    std::fputs(out.c_str(), stdout);
    return {};
}

}  // namespace vellomar::cli::commands
