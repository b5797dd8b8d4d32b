#include "cli/commands/gateway_start.hpp"
#include "cli/commands/status.hpp"

#include "agent/account_credentials.hpp"
#include "auth/db.hpp"
#include "auth/users_probe.hpp"
#include "cli/commands/onboard.hpp"
#include "cli/commands/version.hpp"
#include "cli/home.hpp"
#include "cli/runtime.hpp"
#include "cli_doctor/doctor_checks.hpp"
#include "cli/startup.hpp"
#include "core/blocking_pool.hpp"
#include "core/claude_locate.hpp"
#include "core/config_file.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/home_lock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_guard.hpp"
#include "core/toml.hpp"
#include "gateway/assembly/start.hpp"
#include "mcp/ptc/sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace vellomar::cli::commands {

std::optional<std::uint16_t> parse_gateway_port(const std::optional<std::string>& text) {
    if (!text || text->empty()) return DEFAULT_GATEWAY_PORT;
    return core::parse_port(*text);
}

std::string terminal_commands_note(const std::filesystem::path& vellomar) {
    const auto typed = core::typed_command("vellomar", vellomar);
    if (typed == "vellomar") return "In a terminal: `vellomar agent` talks to the main agent, `vellomar doctor` checks the set-up";
    // What `make run` starts is in the build folder: the README's `vellomar ...` would find no
    // such program (or an older one) until `make install`.
    const char* path = std::getenv("PATH");
    const auto other = core::find_on_path("vellomar", path ? path : "");
    return fmt::format("In a terminal: `{0} agent` talks to the main agent, `{0} doctor` checks the set-up. {1}: "
                       "`make install` puts this one in ~/.local/bin",
                       typed, other ? fmt::format("The `vellomar` on PATH is another one ({})", *other) : std::string("`vellomar` is not on PATH"));
}

std::string start_banner(const std::filesystem::path& home, const std::string& bind, std::uint16_t port,
                         bool has_static_token, bool admin_created,
                         const std::function<agent::ClaudeLogin()>& claude_login) {
    std::string out = fmt::format("🐾 Vellomar Server Starting...\n   Gateway: http://{}:{}\n   Dashboard: http://localhost:{}\n"
                                  "   Press Ctrl+C to stop\n\n",
                                  bind, port, port);
    // Which `claude` the agent turns run, and how to pick another: a person who never installed
    // one learns here that Vellomar drives it.
    const auto claude = core::which_claude();
    out += fmt::format("   {} {}\n", claude ? "🧠" : "⚠", core::claude_choice_note(claude));
    out += fmt::format("   💻 {}\n\n", terminal_commands_note(core::resolve_vellomar_bin()));
    // An API key added on the Accounts page runs the turns as well as a login does: no warning
    // then, and where there is neither, the warning names that page too.
    std::optional<std::string> not_logged_in;
    if (cli_doctor::api_key_accounts(home) == 0)
        not_logged_in = claude_login ? agent::not_logged_in_warning_reading(home, claude_login, claude)
                                     : agent::not_logged_in_warning(home, agent::ClaudeLocator{});
    if (not_logged_in) *not_logged_in += " Or add an API key on the dashboard's Accounts page (Manage → Accounts).";
    for (const auto& warning : {core::root_permission_warning(), std::move(not_logged_in)})
        if (warning) out += fmt::format("   ⚠ {}\n\n", *warning);
    if (has_static_token) return out;
    const auto users = auth::probe_users(home / "users.db", admin_created);
    if (users.count < 1) {
        out += "   ⚠ No auth configured — dashboard is accessible without authentication\n"
               "     Set VELLOMAR_AUTH_TOKEN env var or [gateway].auth_token in config.toml\n\n";
        return out;
    }
    out += fmt::format("   🔐 JWT auth required: {} user(s) in ~/.vellomar/users.db\n"
                       "     Dashboard login: http://localhost:{}/login\n",
                       users.count, port);
    if (users.default_admin_unchanged) {
        const auto admin = auth::DefaultAdmin::from_env();
        out += fmt::format("     ⚠ Default admin still in use: {} — change the password at /settings\n", admin.email);
        // How to get in the first time. A password the operator set is theirs and stays off the
        // screen; the built-in one is public (it is in the README) and signs in only from here.
        const auto from_setting = core::env::text(auth::ADMIN_PASSWORD_ENV).value_or("");
        out += fmt::format("     Sign in as {} with ", admin.email);
        if (!from_setting.empty())
            out += fmt::format("the password set in {}.\n", auth::ADMIN_PASSWORD_ENV);
        else
            out += fmt::format("the initial password \"{}\" (built-in; {} sets another before the first start).\n",
                               auth::BUILT_IN_ADMIN_PASSWORD, auth::ADMIN_PASSWORD_ENV);
        out += "     The built-in password works only from this machine (loopback) until it is changed.\n";
    }
    out += "\n";
    return out;
}

std::string bots_banner(const std::vector<std::string>& bots) {
    if (bots.empty()) return "   🤖 No chat bots started (add one on the dashboard's Channels page, /channels)\n\n";
    std::string out = "   🤖 Chat bots started:\n";
    for (const auto& bot : bots) out += fmt::format("     {}\n", bot);
    return out + "\n";
}

namespace {

// A home with files this user cannot use: the start ends before it serves, with the refusal.
std::unexpected<CommandError> cannot_start(std::string_view problem) {
    fmt::print(stderr, "[vellomar] cannot start: {}\n", problem);
    return std::unexpected(CommandError::exit_quietly(EXIT_FAILED));
}

}  // namespace

CommandResult run_server(const Cli& cli) {
    const bool auto_onboard = std::holds_alternative<cli::commands::Gateway>(cli.command) ||
                              std::get<cli::commands::Run>(cli.command).yes;
    const auto home = vellomar_home();

    std::error_code ec;
    (void)std::filesystem::symlink_status(home / "config.toml", ec);
    const bool first_run = static_cast<bool>(ec);
    if (first_run && !auto_onboard) {
        std::fputs("No configuration found. Run `vellomar onboard` first.\n", stdout);
        return {};
    }

    const std::string bind = core::env::text("VELLOMAR_BIND").value_or("127.0.0.1");
    boost::system::error_code parse_error;
    (void)boost::asio::ip::make_address(bind, parse_error);
    const auto port_text = core::env::text("VELLOMAR_PORT");
    const auto parsed_port = parse_gateway_port(port_text);
    // A start that refuses its address or port still sets the home up first: onboarding has always
    // come before those checks.
    if (first_run && (parse_error || !parsed_port || *parsed_port == 0)) {
        // Its files are written now, before any sign-in: the home is looked at whole first.
        if (auto problem = cli_doctor::home_access_problem(home)) return cannot_start(*problem);
        if (auto onboarded = run_onboarding(home, OnboardAnswers{}, AfterOnboarding::GatewayStarting); !onboarded)
            return std::unexpected(CommandError(onboarded.error()));
    }
    if (parse_error) {
        fmt::print(stderr, "ERROR: Invalid bind address '{}'. Must be a valid IP (e.g. 127.0.0.1 or 0.0.0.0)\n", bind);
        return std::unexpected(CommandError::exit_quietly(EXIT_FAILED));
    }
    if (!parsed_port) {
        // Falling back to the default would start on a port the user did not ask for, or collide
        // with another gateway they meant to keep apart.
        fmt::print(stderr, "ERROR: VELLOMAR_PORT '{}' is not a port number. Use a number between 1024-65535.\n",
                   *port_text);
        return std::unexpected(CommandError::exit_quietly(EXIT_FAILED));
    }
    const auto port = *parsed_port;
    if (port == 0) {
        std::fputs("ERROR: Port 0 is not valid for a server. Use a port between 1024-65535.\n", stderr);
        return std::unexpected(CommandError::exit_quietly(EXIT_FAILED));
    }

    // The port first: a start that cannot have it ends here with the home as it was, and once it
    // is ours the stores open while the rest of the start is made. Then the home's lock: one
    // gateway serves a home.
    const auto address = fmt::format("http://{}:{}", bind.find(':') != std::string::npos ? "[" + bind + "]" : bind, port);
    const auto already_running = [&home](const core::HomeLockHolder& holder) {
        fmt::print(stderr, "ERROR: A gateway of {} is already running at {} (pid {}). Stop it first, or start this one with another VELLOMAR_HOME.\n",
                   home.string(), holder.address.empty() ? std::string("an address it has not written yet") : holder.address, holder.pid);
        return std::unexpected(CommandError::exit_quietly(EXIT_FAILED));
    };
    // The few lines logged before the gateway is ready (a new home's administrator, say) are
    // written where they are logged: the log writer's thread comes once it is.
    log::hold_file_thread(true);
    auto listening = net::listen_on(bind, port);
    if (!listening) {
        if (auto holder = core::home_lock_holder(home)) return already_running(*holder);
        return std::unexpected(CommandError(core::Error::gateway(gateway::assembly::port_unavailable(listening.error().detail(), port, bind))));
    }
    auto home_lock = core::take_home_lock(home, address);
    if (!home_lock) {
        if (home_lock.error().holder) return already_running(*home_lock.error().holder);
        return std::unexpected(CommandError(core::Error::gateway(home_lock.error().error)));
    }
    // Before any child: every one started from here on goes with the gateway, `kill -9` included.
    // The guard's two forks and its sweep of what gone gateways left come once the sign-in serves,
    // beside the rest of the start; a child wanted before then starts it first.
    core::child_guard::start_later();
    std::vector<std::function<void()>> after_sign_in;
    after_sign_in.push_back([] {
        // At the usual priority: the guard and the children it starts take the priority of the
        // thread that forks it, and the start's own pool runs below it.
        core::post_blocking([] {
            if (auto guarded = core::child_guard::start(); !guarded)
                log::emit(log::Level::Warn, "vellomar_cli::gateway_start", "Child guard not started — children may outlive the gateway",
                          {{"error", guarded.error()}});
        });
    });
    // A set-up home's agents are read once the sign-in is open, beside the other stores; a first
    // run's while its files reach the disk.
    std::shared_ptr<gateway::assembly::AgentsAhead> agents_ahead;
    if (!first_run) {
        auto when = gateway::assembly::read_agents_when_staged(home);
        agents_ahead = std::move(when.ahead);
        after_sign_in.push_back([start = std::move(when.start)] { start(std::nullopt); });
    }
    // Opened on this thread once the start runs (below): it has nothing else to do meanwhile.
    // The home's files, walked once the sign-in serves (those the start writes before it were
    // looked at before it began): on a refusal nothing else opens and the start ends with it.
    auto openings = gateway::assembly::open_stores_ahead(home, std::move(after_sign_in),
                                                         gateway::assembly::OpeningsRun::ByCaller,
                                                         [home] { return cli_doctor::home_access_problem(home); });

    std::optional<std::string> token = core::env::text("VELLOMAR_AUTH_TOKEN");
    if (token && token->empty()) token.reset();
    // Read once for this start: the gateway's steps take their settings from the same table. On a
    // first run the table is the one onboarding is about to write: the home's files are written
    // and synced under temporary names from here on, and put in place by the first-run step,
    // before any step that reads them.
    std::shared_ptr<const core::tree::Node> config;
    std::function<core::Result<void>()> first_run_setup;
    if (first_run) {
        auto plan = plan_onboarding(home, OnboardAnswers{});
        if (!plan) return std::unexpected(CommandError(plan.error()));
        auto parsed = core::toml::parse(plan->config_text.value_or(""));
        config = std::make_shared<const core::tree::Node>(parsed && parsed->kind == core::tree::Node::Kind::Table
                                                              ? std::move(*parsed)
                                                              : core::tree::Node{});
        auto when_staged = gateway::assembly::read_agents_when_staged(home);
        // Its files are written once the sign-in flag is set: some ten new files and their syncs
        // beside users.db and the token key slowed the sign-in more than waiting slows the rest.
        // Handed over then, so that no thread is made for it before the flag.
        auto first = std::make_shared<FirstRun>(home, std::move(*plan), std::move(when_staged.start),
                                                [openings](std::move_only_function<void()> job) {
                                                    gateway::assembly::after_sign_in(*openings, std::move(job));
                                                });
        first_run_setup = [first] { return first->finish(); };
        agents_ahead = std::move(when_staged.ahead);
    } else {
        config = std::make_shared<const core::tree::Node>(core::read_config_file(home));
    }
    if (!token) {
        token = core::config_text(*config, "gateway", "auth_token");
        if (token && token->empty()) token.reset();
    }

    // Two io threads carry the start (its steps and the accept loop); the others, one per CPU,
    // come once it is ready, so that making them does not slow it.
    auto& rt = runtime(2);
    rt.install_signal_handlers();
    gateway::assembly::StartParams params;
    params.bind = bind;
    params.home = home;
    params.auth_token = std::move(token);
    params.port = port;
    params.version = current_version();
    params.stop = &rt.shutdown_source();
    params.config = std::move(config);
    params.first_run_setup = std::move(first_run_setup);
    params.agents_ahead = agents_ahead;
    params.listening = std::make_shared<net::ListeningSocket>(std::move(*listening));
    params.openings = openings;
    params.once_ready = [&rt] {
        log::hold_file_thread(false);
        rt.start_all_threads();
    };
    // The bots start after the banner's users step, but on a new home the banner waits for the
    // administrator: whichever comes second prints the bots, so they always follow the banner.
    struct BannerOrder {
        std::mutex mu;
        bool banner_out = false;
        std::optional<std::string> bots;
        std::vector<std::string> started;  // the bots, for `vellomar status`
    };
    auto order = std::make_shared<BannerOrder>();
    params.on_ready = [&home, &bind, port, has_token = token.has_value(), order](
                          bool admin_created, const std::function<agent::ClaudeLogin()>& claude_login) {
        std::lock_guard lock(order->mu);
        std::fputs(start_banner(home, bind, port, has_token, admin_created, claude_login).c_str(), stdout);
        if (order->bots) std::fputs(order->bots->c_str(), stdout);
        order->banner_out = true;
        std::fflush(stdout);
        record_running_gateway(home, bind, port, order->started);
    };
    params.on_bots = [order, &home, &bind, port](std::vector<std::string> bots) {
        std::lock_guard lock(order->mu);
        order->started = bots;
        if (order->banner_out) record_running_gateway(home, bind, port, order->started);
        auto text = bots_banner(bots);
        if (!order->banner_out) {
            order->bots = std::move(text);
            return;
        }
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    };
    params.on_bots_changed = [order, &home, &bind, port](std::vector<std::string> bots) {
        std::lock_guard lock(order->mu);
        order->started = std::move(bots);
        if (order->banner_out) record_running_gateway(home, bind, port, order->started);
    };
    // The steps start on the io threads while this thread opens users.db: no thread is made
    // for it and it begins as soon as the start does. Whatever way the start ends, what waits
    // for its sign-in flag goes on.
    auto started = boost::asio::co_spawn(
        rt.io(),
        [openings, params = std::move(params)]() mutable -> boost::asio::awaitable<core::Result<void>> {
            struct Released {
                std::shared_ptr<gateway::assembly::StoreOpenings> openings;
                ~Released() { gateway::assembly::sign_in_reached(*openings); }
            } released{openings};
            co_return co_await gateway::assembly::start_gateway(std::move(params),
                                                                gateway::assembly::GatewayServices::this_build());
        },
        boost::asio::use_future);
    gateway::assembly::run_openings(*openings);
    auto result = started.get();
    // A start that ended before its registry step must not leave the read running while the
    // process goes away.
    if (agents_ahead) gateway::assembly::wait(*agents_ahead);
    gateway::assembly::wait(*openings);
    forget_running_gateway(home);
    // The turns the stop ended took their program runs' clean-up with them.
    mcp::ptc::remove_orphaned_run_dirs();
    if (auto refusal = gateway::assembly::home_refusal(*openings)) return cannot_start(*refusal);
    if (!result) return std::unexpected(CommandError(result.error()));
    std::fputs("Vellomar gateway stopped.\n", stdout);
    return {};
}

}  // namespace vellomar::cli::commands
