/*
 * Holds a terminal conversation with one agent: create() scans the agents folder, and
 * run_interactive() picks an agent, builds its prompt once, loads the accounts and sends each
 * typed line through call_with_streaming. Every turn gets the same prompt text and the same
 * rotator, and the loop itself hands over only the current line, no earlier ones. An answer can
 * reach the screen twice, from the streaming text callback and as the turn's final reply;
 * last_shown keeps the second from repeating the first. The callbacks wrapped around the caller's
 * options end the busy sign before they write.
 */
#include "agent/runner.hpp"

#include "agent/account_credentials.hpp"
#include "agent/system_prompt.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <istream>
#include <ostream>

namespace vellomar::agent {

namespace {

constexpr std::string_view RUNNER_TARGET = "vellomar_agent::runner";

// Returns a reference into `s`, so the status must outlive the use of the name.
const std::string& shown_name(const AccountStatus& s) { return s.label.empty() ? s.id : s.label; }

}  // namespace

core::Result<AgentRunner> AgentRunner::create(std::filesystem::path home) {
    // The registry takes its path while `home` is still whole; `home` is moved into the runner
    // only after the scan succeeded, so a failed scan leaves no runner behind.
    AgentRegistry registry(home / "agents");
    if (auto scanned = registry.scan(); !scanned) return std::unexpected(scanned.error());
    return AgentRunner(std::move(home), std::move(registry));
}

// Each call builds a separate rotator. A session must keep using the one it got, or /accounts
// would not show the state its own turns worked with.
std::shared_ptr<AccountRotator> AgentRunner::init_rotator(const RotatorHooks& hooks) const {
    auto rotator = AccountRotator::create_from_config(read_config_table(home_), hooks);
    rotator->load_from_config(home_);
    return rotator;
}

void AgentRunner::print_banner(std::ostream& out, std::string_view display_name, std::string_view model,
                               const std::vector<AccountStatus>& accounts, const std::vector<std::string>& warnings) {
    // The two kinds are counted whether or not the account is usable, and `available` runs across
    // both: two OAuth accounts with one usable, plus an unusable key, read "1 available (2 OAuth +
    // 1 API Key)".
    std::size_t oauth = 0, api_key = 0, available = 0;
    for (const auto& s : accounts) {
        if (s.auth_method == "oauth") ++oauth;
        if (s.auth_method == "apikey") ++api_key;
        if (s.is_available) ++available;
    }
    std::string text = fmt::format("\nVellomar: {} is ready!\n  Model: {}\n  Accounts: {} available ({} OAuth + {} API Key)\n",
                                   display_name, model, available, oauth, api_key);
    if (available == 0)
        text += "  \033[33m[warn]\033[0m No accounts available — run `vellomar onboard` or set ANTHROPIC_API_KEY\n";
    for (const auto& w : warnings) text += fmt::format("  \033[33m[warn]\033[0m {}\n", w);
    for (const auto& s : accounts) {
        // An account without a known expiry gets no line. Otherwise 0 or less is expired, 1 to 7
        // warns with the number of days, and 8 or more stays silent.
        if (!s.days_until_expiry) continue;
        const auto d = *s.days_until_expiry;
        if (d <= 0)
            text += fmt::format("  \033[31m[error]\033[0m Account '{}' token EXPIRED — run `claude setup-token` to renew\n", shown_name(s));
        else if (d <= 7)
            text += fmt::format("  \033[33m[warn]\033[0m Account '{}' token expires in {} days\n", shown_name(s), d);
    }
    text += "  Commands: /quit /accounts\n---\n";
    out << text << std::flush;
}

void AgentRunner::print_account_status(std::ostream& out, const std::vector<AccountStatus>& accounts) {
    if (accounts.empty()) {
        out << "  No accounts configured.\n" << std::flush;
        return;
    }
    std::string text;
    for (const auto& s : accounts) {
        // Anything but "oauth" is labelled API Key here, whereas the banner counts only "apikey"
        // as one.
        text += fmt::format("  {} {} [{}]{} — {} requests\n", s.is_available ? "\033[32m●\033[0m" : "\033[31m●\033[0m", shown_name(s),
                            s.auth_method == "oauth" ? "OAuth" : "API Key", s.email.empty() ? "" : fmt::format(" ({})", s.email),
                            s.total_requests);
    }
    out << text << "---\n" << std::flush;
}

core::Result<void> AgentRunner::run_interactive(const std::optional<std::string>& agent_name, SessionIo io,
                                                const SessionOptions& options) const {
    const LoadedAgent* agent = agent_name ? registry_.get(*agent_name) : registry_.main_agent();
    if (agent == nullptr)
        return std::unexpected(core::Error::agent(agent_name ? fmt::format("Agent '{}' not found", *agent_name) : "No main agent configured"));

    const std::string display_name = agent->config.agent.display_name;
    const std::string model = agent->config.model.preferred;
    const core::CapabilitiesConfig caps = agent->config.capabilities;
    log::emit(log::Level::Info, RUNNER_TARGET, "Starting interactive session",
              {{"agent", agent->name()}, {"display_name", display_name}, {"model", model}});

    // Built once, before the first turn, and passed unchanged to each of them; the logged hash
    // tells which prompt a session ran with.
    const auto snapshot = build_system_prompt(*agent);
    log::emit(log::Level::Info, RUNNER_TARGET, "System prompt snapshot frozen",
              {{"content_hash", snapshot.content_hash},
               {"modules", std::to_string(snapshot.modules.size())},
               {"bytes", std::to_string(snapshot.content.size())}});

    const auto rotator = init_rotator(options.rotator_hooks);
    // A picture from before the first turn, used for the banner and its warning; /accounts asks
    // the rotator again.
    const auto accounts = rotator->status();
    std::vector<std::string> warnings;
    // Asked again only when no account is there: a plain "not logged in" beats "exhausted" later.
    if (std::none_of(accounts.begin(), accounts.end(), [](const AccountStatus& s) { return s.is_available; }))
        if (auto warning = not_logged_in_warning(home_, options.rotator_hooks.locate_claude)) warnings.push_back(std::move(*warning));
    print_banner(io.out, display_name, model, accounts, warnings);

    // Runs several times in one turn (at each status piece, each text and after the call), so
    // `busy` must accept false when it is already false.
    const auto quiet = [&busy = options.busy] {
        if (busy) busy(false);
    };
    // Back to the first column, then erase to the end of the line.
    static constexpr std::string_view CLEAR = "\r\033[K";
    const bool live = options.status_line;
    const auto clear_line = [&err = io.err, live] {
        if (live) err << CLEAR << std::flush;
    };
    StreamingOptions streaming = options.streaming;
    // The caller's options are const, so the callbacks are replaced in a copy. Without `booked`, a
    // `billed` callback the caller set itself stays in place.
    if (options.booked)
        streaming.billed = [&booked = options.booked, id = agent->name()](const RunBill& bill, const AccountEnv& account) {
            booked(id, bill, account);
        };
    // The default has to be set before the wrapping below, which would otherwise call an empty
    // function.
    if (!streaming.status) streaming.status = [&err = io.err](std::string_view s) { err << s << std::flush; };
    streaming.status = [&quiet, live, status = std::move(streaming.status)](std::string_view s) {
        quiet();
        if (!live) {
            // Without a terminal, a piece that lacks its newline is a line still being redrawn and
            // is dropped. "\r\033[Kretrying\n" passes as "retrying\n", while "\r\033[Kretrying" is
            // not written at all.
            if (!s.ends_with('\n')) return;
            if (s.starts_with(CLEAR)) s.remove_prefix(CLEAR.size());
        }
        status(s);
    };
    // The answer is shown as it arrives; the turn's final text is then printed only when the
    // stream did not already show it.
    std::optional<std::string> last_shown;
    // Only the latest text is remembered: after "A" and "B", a final reply "B" is not printed
    // again, but a reply joining both would be.
    streaming.text = [&](std::string_view text) {
        quiet();
        clear_line();
        io.out << fmt::format("[{}]: {}\n", display_name, text) << std::flush;
        last_shown = std::string(text);
    };

    // The session's result is its last turn's: a failed turn is an error of the command too.
    std::optional<ModelError> last_failure;
    for (std::string line; std::getline(io.in, line);) {
        // A view into `line`, valid until the next getline.
        const auto text = core::utf8::trim(line);
        if (text.empty()) continue;
        if (text == "/quit" || text == "/exit") break;
        if (text == "/accounts") {
            print_account_status(io.out, rotator->status());
            continue;
        }
        io.err << "\n" << std::flush;
        // Otherwise a reply equal to the previous turn's, such as a second "ok" that was not
        // streamed, would be taken as already shown and never printed.
        last_shown.reset();
        if (options.busy) options.busy(true);
        auto reply = call_with_streaming(snapshot.content, text, model, *rotator, caps, streaming);
        quiet();
        clear_line();
        if (reply) {
            last_failure.reset();
            // An empty last_shown differs from every string, so a reply that was not streamed is
            // printed even when it is empty.
            if (last_shown != *reply) io.out << fmt::format("[{}]: {}\n", display_name, *reply);
        } else {
            io.err << fmt::format("[error]: {}\n", reply.error().text) << std::flush;
            last_failure = std::move(reply.error());
        }
        io.out << "---\n" << std::flush;
        // Stopped from outside (an interrupt): no further turn can run.
        if (streaming.stop.stop_requested()) break;
    }
    io.out << "\nSession ended. Goodbye!\n" << std::flush;
    // Written for success as well as failure, and false when no turn ran; the early return for a
    // missing agent leaves it untouched. A failed turn still returns success below, so this flag
    // is how the caller learns of it.
    if (options.last_turn_failed) *options.last_turn_failed = last_failure.has_value();
    return {};
}

}  // namespace vellomar::agent
