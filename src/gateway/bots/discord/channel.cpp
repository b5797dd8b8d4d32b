/*
 * Runs the Discord bots for the gateway. start() checks that a reply turn, both endpoints and the
 * channel settings are there, builds the handler state the sessions share, and starts the bots;
 * the later edits stop sessions and start them again from the StartupEnv it kept. Everything works
 * on one Impl, held by shared_ptr inside the coroutines and weakly by the callbacks stored in it.
 * The bot list, the board and the state are guarded by mu, which is let go before a wait or the
 * status map's own lock. Until start() has set env, hot_start_global and restart_all do nothing.
 */
#include "gateway/bots/discord/channel.hpp"

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/bots/discord/rest.hpp"
#include "gateway/bots/bot_restart.hpp"
#include "gateway/bots/discord/startup.hpp"
#include "gateway/bots/registry.hpp"
#include "stores/channel_settings.hpp"
#include "security/config_crypto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace vellomar::gateway::bots::discord {

namespace {

namespace asio = boost::asio;

constexpr std::string_view DISCORD_CHANNEL_TARGET = "vellomar_gateway::discord";

// An agent's own bot answers as that agent; the global bot lets the turn choose.
ReplyFn reply_turn(std::shared_ptr<const channel_reply::ReplyContext> context) {
    // The two signatures order their strings differently: ReplyFn gives text, session, user,
    // agent, while build_reply_as takes text, agent, session, user. Session and user are both
    // plain strings, so a swap would still compile.
    return [context](std::string text, std::string session_id, std::string user_id, std::optional<std::string> agent_id,
                     model::ProgressCallback progress) {
        return channel_reply::build_reply_as(std::move(text), std::move(agent_id), std::move(session_id), std::move(user_id),
                                             std::move(progress), context);
    };
}

// Takes the list by reference, so the caller must keep it alive while it awaits. An empty list
// counts as ended at once. Running out of time only logs: the edit goes on with its restart.
boost::asio::awaitable<void> wait_ended(const std::vector<BotTask>& stopped) {
    auto ended = [&] { return std::all_of(stopped.begin(), stopped.end(), [](const BotTask& b) { return b.finished->load(); }); };
    if (!co_await bots::wait_until_ended(ended, DiscordChannel::STOP_WAIT))
        log::warn(DISCORD_CHANNEL_TARGET, "Discord: a stopped session had not ended after {} s", DiscordChannel::STOP_WAIT.count());
}

using bots::EditTurn;

// Copies each agent's Discord section, so the result does not depend on how long the registry
// lives. Agents without one are left out.
std::vector<std::pair<std::string, core::DiscordChannelConfig>> discord_agents(const agent::AgentRegistry& registry) {
    std::vector<std::pair<std::string, core::DiscordChannelConfig>> out;
    for (const auto* a : registry.list())
        if (a->config.channels && a->config.channels->discord) out.emplace_back(a->name(), *a->config.channels->discord);
    return out;
}

struct BotState {
    bool connected = false;
    std::optional<std::string> error;
};

}  // namespace

// Kept apart from DiscordChannel so that a running start or edit, and a session's status report,
// can hold it past the channel object itself.
struct DiscordChannel::Impl {
    DiscordChannelOptions options;
    std::shared_ptr<channel_reply::ChannelStatusMap> status_map;
    std::shared_ptr<server::Broadcast> events;
    std::shared_ptr<bots::ChatIntakes> intakes;
    std::optional<std::stop_callback<std::function<void()>>> on_shutdown;

    // What the start built, for the dashboard's restarts; none when the channel did not start.
    std::optional<StartupEnv> env;
    // Taken by EditTurn, so that two edits do not interleave their stop and start steps. It is
    // separate from mu, which cannot be held over a co_await.
    std::atomic<bool> editing{false};

    mutable std::mutex mu;
    // The member has the same name as the namespace. Lookup before :: ignores variables, so
    // bots::ChannelState still means the namespace here.
    std::vector<BotTask> bots;
    // What each label last reported, kept also for a bot that failed to start and so has no entry
    // in the bots list.
    std::map<std::string, BotState> board;
    bots::ChannelState state = bots::ChannelState::Off;
    std::string detail;

    // The board is written under mu, but the status map is updated after mu is released, so the
    // two locks are not nested.
    void report(const std::string& label, bool connected, std::optional<std::string> error) {
        {
            std::lock_guard lock(mu);
            board[label] = BotState{connected, error};
        }
        if (status_map) channel_reply::set_channel_connected(*status_map, label, connected, std::move(error), events.get());
    }
    // Only asks the sessions to stop and drops their handles; nobody waits for them here. A second
    // call finds an empty list, so stop() after the stop callback does no harm.
    void stop_all() {
        std::lock_guard lock(mu);
        for (auto& b : bots) b.stop->request_stop();
        bots.clear();
        if (intakes) intakes->close();
    }
    // Takes the bots that match out of the list (asked to stop), forgetting their states.
    std::vector<BotTask> take(const std::function<bool(const BotTask&)>& match) {
        std::vector<BotTask> out;
        {
            std::lock_guard lock(mu);
            // Matching runs under mu, so the predicate must not call anything that locks it. The
            // label is used for the log and the board before the task is moved out, and erase
            // hands back the next position.
            for (auto it = bots.begin(); it != bots.end();) {
                if (!match(*it)) {
                    ++it;
                    continue;
                }
                it->stop->request_stop();
                // Every bot a dashboard edit ends says so, whether the edit stops it or restarts it.
                log::emit(log::Level::Info, DISCORD_CHANNEL_TARGET, "Channel bot stopped", {{"channel_type", it->label}});
                board.erase(it->label);
                out.push_back(std::move(*it));
                it = bots.erase(it);
            }
        }
        // Runs after the lock is released because forget() takes mu itself, and std::mutex is not
        // recursive.
        for (const auto& b : out) forget(b.label);
        return out;
    }
    void forget(const std::string& label) {
        {
            std::lock_guard lock(mu);
            board.erase(label);
        }
        if (!status_map) return;
        std::unique_lock lock(status_map->mu);
        status_map->entries.erase(label);
    }
    // Adds to the bots still listed instead of replacing them, so the state is judged by the whole
    // list. A detail left by an earlier failure is cleared.
    void file(std::vector<BotTask> started) {
        std::lock_guard lock(mu);
        for (auto& b : started) bots.push_back(std::move(b));
        state = bots.empty() ? bots::ChannelState::Off : bots::ChannelState::Running;
        detail.clear();
    }
    void fail(std::string why) {
        std::lock_guard lock(mu);
        state = bots::ChannelState::Failed;
        detail = std::move(why);
    }
};

DiscordChannel::DiscordChannel(DiscordChannelOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

// Destroying a stop_callback waits for a call under way on another thread. Done here explicitly
// because a suspended coroutine may still hold Impl after the channel is gone.
DiscordChannel::~DiscordChannel() { impl_->on_shutdown.reset(); }

std::string_view DiscordChannel::name() const { return bots::DISCORD; }

asio::awaitable<void> DiscordChannel::start(bots::ChannelContext& ctx, bots::RouteHandle&) {
    // A local copy keeps Impl alive through every suspension below.
    auto impl = impl_;
    ReplyFn reply = impl->options.reply;
    if (!reply && ctx.reply) reply = reply_turn(ctx.reply);
    // Without a reply turn the state stays Off; the three checks that follow report Failed with
    // their reason instead.
    if (!reply) {
        log::info(DISCORD_CHANNEL_TARGET, "Discord channel not started: no reply pipeline is bound in this build");
        co_return;
    }
    auto api_base = api_base_from_env();
    if (!api_base) {
        log::warn(DISCORD_CHANNEL_TARGET, "Discord channel not started: {}", api_base.error());
        impl->fail(api_base.error());
        co_return;
    }
    auto gateway_url = gateway_url_from_env();
    if (!gateway_url) {
        log::warn(DISCORD_CHANNEL_TARGET, "Discord channel not started: {}", gateway_url.error());
        impl->fail(gateway_url.error());
        co_return;
    }
    auto settings = co_await bots::channel_settings_for(ctx);
    if (!settings) {
        // Without the settings neither mention-only mode nor the allow-lists can be read.
        log::warn(DISCORD_CHANNEL_TARGET, "Discord channel not started: channel settings unavailable: {}", settings.error());
        impl->fail(settings.error());
        co_return;
    }

    auto shared = std::make_shared<HandlerShared>();
    shared->registry = ctx.registry;
    shared->settings = std::move(*settings);
    shared->sessions = ctx.sessions;
    if (ctx.reply) {
        shared->events = ctx.reply->event_tx;
        impl->status_map = ctx.reply->channel_status;
        impl->events = ctx.reply->event_tx;
        // The context's own sessions and registry win; those of the reply context only fill the
        // gaps.
        if (!shared->sessions) shared->sessions = ctx.reply->session_manager;
        if (!shared->registry) shared->registry = ctx.reply->registry;
        shared->confirmations = ctx.reply->confirmations;
    }
    shared->reply = std::move(reply);
    shared->word_of = bots::safety_words_of(ctx.reply);
    shared->word_answer = bots::safety_word_answer_of(ctx.reply);
    shared->agents_now = bots::agents_now_of(ctx.reply, shared->registry);
    shared->timing = impl->options.timing;
    auto permits = HandlerPermits::make(ctx.executor);
    auto inbox = co_await bots::chat_inbox_for(ctx);
    if (!inbox) log::warn(DISCORD_CHANNEL_TARGET, "Discord messages are answered without a record (a restart may lose some): {}", inbox.error());
    shared->intakes = std::make_shared<bots::ChatIntakes>(inbox ? *inbox : nullptr, permits->queue());
    // Must be set before on_shutdown is registered, since stop_all closes the intakes through this
    // pointer.
    impl->intakes = shared->intakes;

    StartupEnv env;
    env.home = ctx.home;
    env.api_base = std::move(*api_base);
    env.default_gateway_url = std::move(*gateway_url);
    env.http_options = impl->options.http_options;
    if (shared->registry) env.agents = discord_agents(*shared->registry);
    // Impl holds env and on_shutdown, and their callbacks point back at Impl. A shared_ptr
    // captured there would form a cycle and Impl would not be freed.
    std::weak_ptr<Impl> weak = impl;
    env.session_env = [weak, permits, home = ctx.home, clock = impl->options.clock,
                       ws_options = impl->options.ws_options] {
        GatewayEnv ge;
        ge.report_status = [weak](const std::string& label, bool connected,
                                  std::optional<std::string> error) -> asio::awaitable<void> {
            if (auto self = weak.lock()) self->report(label, connected, std::move(error));
            co_return;
        };
        ge.permits = permits;
        ge.home = home;
        ge.clock = clock;
        ge.ws_options = ws_options;
        return ge;
    };
    env.bind_handlers = [shared](const BotSession& bot, GatewayEnv& ge) { bind_handlers(ge, bot, shared); };

    // When the stop was already requested, the callback runs inside this emplace, on this thread,
    // so mu must not be held here.
    impl->on_shutdown.emplace(ctx.stop, std::function<void()>([weak] {
                                  if (auto self = weak.lock()) self->stop_all();
                              }));
    // A copy is kept for later edits before the original is moved into the start.
    impl->env = env;
    auto bots = co_await start_discord_bots(std::move(env));
    // Locked only now, after the last co_await. The sessions' reports take mu too while the bots
    // start.
    std::lock_guard lock(impl->mu);
    impl->bots = std::move(bots);
    impl->detail.clear();
    impl->state = impl->bots.empty() ? bots::ChannelState::Off : bots::ChannelState::Running;
    if (impl->bots.empty()) {
        // Configured bots that all failed to start: the dashboard shows why.
        for (const auto& [label, st] : impl->board) {
            if (st.connected) continue;
            impl->state = bots::ChannelState::Failed;
            // Joins the reasons in label order: "a" refused and "b" without an error text give "a:
            // refused; b: not connected". An empty board leaves the state Off.
            impl->detail += fmt::format("{}{}: {}", impl->detail.empty() ? "" : "; ", label, st.error.value_or("not connected"));
        }
    }
}

asio::awaitable<bool> DiscordChannel::hot_start_global() {
    auto impl = impl_;
    if (!impl->env) co_return false;
    auto turn = co_await EditTurn::take(impl->editing);
    // Reads the token as it is in the config now, on the blocking pool so that file work does not
    // hold an I/O thread. A missing token becomes "".
    auto read_global = [home = impl->env->home] { return security::read_encrypted_config_field(home, "channels", "discord_bot_token"); };
    const std::string token = (co_await core::on_blocking_pool(std::move(read_global))).value_or("");
    // A bot under another label that holds the same token is stopped as well. The empty check
    // keeps a missing token from matching bots by "".
    auto stopped = impl->take([&](const BotTask& b) { return b.label == GLOBAL_LABEL || (!token.empty() && b.token == token); });
    co_await wait_ended(stopped);
    auto task = co_await start_discord_bot(*impl->env);
    // On false the old bot is already stopped and out of the list.
    if (!task) co_return false;
    std::vector<BotTask> started;
    started.push_back(std::move(*task));
    impl->file(std::move(started));
    co_return true;
}

asio::awaitable<std::vector<std::string>> DiscordChannel::restart_all(std::shared_ptr<const agent::AgentRegistry> agents) {
    auto impl = impl_;
    if (!impl->env) co_return std::vector<std::string>{};
    auto turn = co_await EditTurn::take(impl->editing);
    auto stopped = impl->take([](const BotTask&) { return true; });
    co_await wait_ended(stopped);
    // A null registry restarts the bots with the agent list kept from before.
    if (agents) impl->env->agents = discord_agents(*agents);
    auto started = co_await start_discord_bots(*impl->env);
    // The labels are copied before file() moves the tasks away.
    std::vector<std::string> labels;
    for (const auto& b : started) labels.push_back(b.label);
    impl->file(std::move(started));
    co_return labels;
}

asio::awaitable<void> DiscordChannel::stop_bot(std::string label) {
    auto impl = impl_;
    auto turn = co_await EditTurn::take(impl->editing);
    auto stopped = impl->take([&](const BotTask& b) { return b.label == label; });
    // Also run when no bot matched, so the entry of a bot that failed to start goes away too.
    impl->forget(label);
    co_await wait_ended(stopped);
}

asio::awaitable<void> DiscordChannel::stop() {
    impl_->on_shutdown.reset();
    // stop_all locks mu itself, so the lock below may only be taken afterwards.
    impl_->stop_all();
    std::lock_guard lock(impl_->mu);
    impl_->state = bots::ChannelState::Off;
    co_return;
}

bots::ChannelStatus DiscordChannel::status() const {
    std::lock_guard lock(impl_->mu);
    bots::ChannelStatus s{std::string(bots::DISCORD), impl_->state, impl_->detail};
    if (s.state == bots::ChannelState::Running) {
        // While running, the detail is built afresh: two bots, one of them dropped without an
        // error, read "2 bot(s) started; discord: disconnected".
        s.detail = fmt::format("{} bot(s) started", impl_->bots.size());
        for (const auto& [label, st] : impl_->board)
            if (!st.connected) s.detail += fmt::format("; {}: {}", label, st.error.value_or("disconnected"));
    }
    return s;
}

}  // namespace vellomar::gateway::bots::discord
