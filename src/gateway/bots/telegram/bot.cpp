/*
 * Turns bot tokens into running Telegram pollers and keeps a table of them by token. A token is
 * checked with getMe, its poller is spawned on a strand of its own, and the handle that comes back
 * is filed in the channel's table. start() builds the state the bots share and then runs the first
 * hot start; until that state exists, the hot starts and restart_all() return without doing
 * anything. The dashboard edits take turns, and each aborts pollers, waits for them to end and
 * forgets their status before it goes on. One mutex guards the table, the state and its detail,
 * and no coroutine here suspends while holding it.
 */
#include "gateway/bots/telegram/bot.hpp"

#include "gateway/channel_reply/reply_turn.hpp"

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/bots/bot_restart.hpp"
#include "gateway/bots/registry.hpp"
#include "gateway/channels/service_bases.hpp"
#include "security/config_crypto.hpp"
#include "stores/channel_settings.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace vellomar::gateway::bots::telegram {

namespace {

constexpr std::string_view BOT_TARGET = "vellomar_gateway::telegram";

const std::vector<std::pair<std::string, std::string>>& command_menu() {
    static const std::vector<std::pair<std::string, std::string>> menu = {
        {"ask", "Ask Vellomar AI a question"},
        {"status", "Show bot status"},
        {"voice", "Toggle voice reply mode"},
        {"reset", "Clear conversation session"},
        {"help", "Show available commands"},
    };
    return menu;
}

// Best effort: a failed request is only logged and the bot starts without its menu. An answer that
// cannot be read or is not ok leaves no log line.
boost::asio::awaitable<void> register_commands(const net::HttpClient& client, const BotApi& api) {
    auto response = co_await client.post(api.method("setMyCommands"), write_command_list(command_menu()), "application/json");
    if (!response) {
        log::warn(BOT_TARGET, "Telegram: failed to register commands: {}", response.error().detail());
        co_return;
    }
    if (auto answer = read_bool_answer(response->body); answer && answer->ok)
        log::info(BOT_TARGET, "Telegram: registered bot commands");
}

}  // namespace

// Shared by the handles, the queued aborts and the poller's completion handler, so the signal
// outlives the coroutine whose slot hangs on it. `ended` is atomic because running() reads it from
// outside the strand.
struct PollerHandle::State {
    explicit State(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> ended{false};
};

// An empty handle counts as not running. `ended` is set when the coroutine completes, so this
// stays true for a while after abort().
bool PollerHandle::running() const { return state_ && !state_->ended.load(); }

void PollerHandle::abort() const {
    if (!state_) return;
    // A cancellation signal is not thread-safe, so it is emitted on the strand the poller runs on.
    // The call returns at once; whoever needs the poller gone has to wait until running() is
    // false.
    boost::asio::post(state_->strand, [state = state_] { state->signal.emit(boost::asio::cancellation_type::terminal); });
}

// Checks first and spawns last: a request that fails or an answer with ok false puts the reason on
// the status board and returns nothing, with no poller left behind. The token is not compared with
// those of running pollers; that is up to the caller.
boost::asio::awaitable<std::optional<PollerHandle>> spawn_telegram_bot(boost::asio::any_io_executor ex, std::string token,
                                                                      std::string label,
                                                                      std::optional<std::string> agent,
                                                                      std::shared_ptr<const BotShared> shared) {
    auto client = std::make_shared<const net::HttpClient>(shared->client_options);
    BotApi api{shared->api_root, std::move(token), shared->home.empty() ? std::filesystem::path() : shared->home / "telegram-outbox",
               shared->kept};
    BotIdentity bot{std::move(api), std::move(label), std::move(agent)};
    net::ClientRequest check("GET", bot.api.method("getMe"));
    check.timeout = shared->timing.request_timeout;
    auto response = co_await client->request(std::move(check));
    if (!response) {
        const auto why = response.error().detail();
        log::warn(BOT_TARGET, "Telegram connection failed for {}: {}", bot.label, why);
        shared->status->set(bot.label, false, why);
        co_return std::nullopt;
    }
    // An answer that is not the Bot API's says nothing about the token: the poller finds out.
    if (auto me = read_get_me(response->body)) {
        if (!me->ok) {
            const auto description = me->description.value_or("");
            log::warn(BOT_TARGET, "Telegram getMe failed for {}: {}", bot.label, description);
            shared->status->set(bot.label, false, description);
            co_return std::nullopt;
        }
        if (me->result) {
            log::info(BOT_TARGET, "Telegram bot connected: @{} (label: {})", me->result->username.value_or("unknown"),
                      bot.label);
            // No agent id means the global bot. The menu is sent before the poller is spawned, so
            // a slow answer here delays the bot's start.
            if (!bot.agent_id) co_await register_commands(*client, bot.api);
        }
        shared->status->set(bot.label, true, std::nullopt);
    }
    auto state = std::make_shared<PollerHandle::State>(ex);
    // co_spawn keeps this callable for as long as the coroutine it returns is running, so the
    // client, the bot and the shared state live as long as the loop.
    auto body = [client, bot = std::move(bot), shared]() { return poll_loop(client, bot, shared); };
    // The completion handler runs however the loop ends, by return, exception or cancellation, and
    // the exception itself is dropped. Its capture of `state` keeps the signal alive until then.
    boost::asio::co_spawn(state->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                              [state](std::exception_ptr) { state->ended = true; }));
    co_return PollerHandle(state);
}

boost::asio::awaitable<std::vector<StartedBot>> start_telegram_bots(boost::asio::any_io_executor ex,
                                                                   std::shared_ptr<const BotShared> shared,
                                                                   BeforeStart before_start) {
    std::vector<StartedBot> started;
    // Tokens are entered before their start is attempted, so one that fails for the global bot is
    // not tried again for an agent.
    std::set<std::string, std::less<>> tried;
    auto read_global = [home = shared->home] {
        return security::read_encrypted_config_field(home, "channels", "telegram_bot_token");
    };
    // Reading and decrypting the field may block, so it runs on the blocking pool and not on the
    // executor the bots use.
    const auto global = co_await core::on_blocking_pool(std::move(read_global));
    // Captures locals by reference, which holds only because each call is awaited right here.
    // `before_start` runs ahead of the getMe check, so an older poller of the token is aborted
    // even when the new start then fails.
    auto start_one = [&](std::string token, std::string label,
                         std::optional<std::string> agent) -> boost::asio::awaitable<void> {
        if (before_start) before_start(token);
        auto handle = co_await spawn_telegram_bot(ex, token, label, std::move(agent), shared);
        if (handle) started.push_back({std::move(label), std::move(token), std::move(*handle)});
    };
    if (global && !global->empty()) {
        tried.insert(*global);
        co_await start_one(*global, "telegram", std::nullopt);
    }
    std::vector<std::pair<std::string, std::string>> agents;
    if (shared->registry) {
        // Collects names and tokens off the executor; the reference captures stay valid because
        // this coroutine waits for the result. An agent without Telegram settings, or whose token
        // resolves to an empty string, is left out.
        auto resolve = [&] {
            std::vector<std::pair<std::string, std::string>> out;
            for (const auto* a : shared->registry->list()) {
                if (!a->config.channels || !a->config.channels->telegram) continue;
                const auto& tg = *a->config.channels->telegram;
                const auto sealed = tg.bot_token_enc ? std::optional<std::string_view>(*tg.bot_token_enc) : std::nullopt;
                auto token = security::resolve_agent_token(sealed, tg.bot_token, shared->home);
                if (!token.empty()) out.emplace_back(a->name(), std::move(token));
            }
            return out;
        };
        agents = co_await core::on_blocking_pool(resolve);
    }
    // With global token T1 and agents ada on T1, bo on T2 and cy on T2, ada is skipped, bo starts
    // as "telegram:bo", and cy is skipped because bo's token has been entered by then.
    for (auto& [name, token] : agents) {
        if (tried.contains(token)) {
            log::info(BOT_TARGET, "Telegram bot for agent '{}' shares global token \xE2\x80\x94 skipping duplicate", name);
            continue;
        }
        tried.insert(token);
        co_await start_one(token, fmt::format("telegram:{}", name), name);
    }
    co_return started;
}

// Held by shared_ptr so that a coroutine which copied the pointer can finish after the channel
// object is gone.
struct TelegramChannel::Impl {
    ReplyFn reply;
    TelegramOptions options;
    boost::asio::any_io_executor executor;
    // Null until start() has passed its checks, which is how the hot starts and restart_all() tell
    // that there is nothing to work with.
    std::shared_ptr<const BotShared> shared;
    // Outlives each start's BotShared: a channel started again sends what it kept before.
    std::shared_ptr<KeptReplies> kept = make_kept_replies();
    // Optional so that start() can register it and stop() or the destructor can take it back.
    // Resetting it waits for a callback that is running on another thread.
    std::optional<std::stop_callback<std::function<void()>>> on_shutdown;

    // Guards `pollers`, `state` and `detail`. The status board's own lock is taken inside this
    // one, so code holding the board's lock must not ask for this one.
    mutable std::mutex mu;
    std::map<std::string, StartedBot> pollers;  // by token: one poller each
    bots::ChannelState state = bots::ChannelState::Off;
    std::string detail;
    // The gateway's channel-status map, when the start context has one.
    std::shared_ptr<server::ChannelStatusMap> status_map;
    // Held by the dashboard edit that runs now.
    std::atomic<bool> editing{false};

    // The pollers taken out of the table (aborted) and their labels, whose states go once they
    // have ended: a poll that was being answered when it was aborted still reports its state,
    // which would bring back an entry forgotten before.
    struct Taken {
        std::vector<PollerHandle> handles;
        std::vector<std::string> labels;
    };
    // `match` runs with `mu` held and must not lock it again. Aborting under the lock is fine
    // because abort() only posts. Callers wait on the returned handles after the lock is released.
    Taken take(const std::function<bool(const StartedBot&)>& match) {
        Taken out;
        std::lock_guard lock(mu);
        for (auto it = pollers.begin(); it != pollers.end();) {
            if (!match(it->second)) {
                ++it;
                continue;
            }
            it->second.handle.abort();
            // Every bot a dashboard edit ends says so, whether the edit stops it or restarts it.
            log::emit(log::Level::Info, BOT_TARGET, "Channel bot stopped", {{"channel_type", it->second.label}});
            // The copy shares its state with the erased entry, so it can still tell when the
            // poller has ended.
            out.handles.push_back(it->second.handle);
            out.labels.push_back(it->second.label);
            it = pollers.erase(it);
        }
        state = pollers.empty() ? bots::ChannelState::Off : bots::ChannelState::Running;
        return out;
    }
    // Clears both places a label is shown, the bots' own board and the gateway's map. Called once
    // the poller has ended, or a late report would put the entry back.
    void forget(const std::string& label) {
        if (shared) shared->status->forget(label);
        if (!status_map) return;
        std::unique_lock lock(status_map->mu);
        status_map->entries.erase(label);
    }

    // Aborts without waiting, so the old poller may still be winding down while the new one's
    // token is checked. An unknown token changes nothing.
    void replace(const std::string& token) {
        std::lock_guard lock(mu);
        if (auto it = pollers.find(token); it != pollers.end()) {
            it->second.handle.abort();
            pollers.erase(it);
        }
    }
    // Adds to the table and does not clear it. Overwriting an entry drops its handle without
    // ending that poller, so a token's old poller has to be aborted before its new one is filed.
    void file(std::vector<StartedBot> bots) {
        std::lock_guard lock(mu);
        for (auto& b : bots) {
            auto token = b.token;
            pollers[token] = std::move(b);
        }
        state = pollers.empty() ? bots::ChannelState::Off : bots::ChannelState::Running;
        detail.clear();
        if (!pollers.empty() || !shared) return;
        // Configured bots that all failed to start: the dashboard shows why.
        for (const auto& [label, st] : shared->status->snapshot()) {
            if (st.connected) continue;
            state = bots::ChannelState::Failed;
            detail += fmt::format("{}{}: {}", detail.empty() ? "" : "; ", label, st.error.value_or("not connected"));
        }
    }
    // Shared by stop() and the shutdown callback. It asks the pollers to end and empties the table
    // without waiting for them.
    void abort_all() {
        std::lock_guard lock(mu);
        for (auto& [token, bot] : pollers) bot.handle.abort();
        pollers.clear();
        if (shared && shared->intakes) shared->intakes->close();
    }
};

namespace {

// Until every poller has ended, or the wait is over.
boost::asio::awaitable<void> wait_ended(const std::vector<PollerHandle>& handles) {
    // True at once for an empty list, so an edit that stopped nothing is not held up. When the
    // wait runs out the caller carries on after the warning.
    auto ended = [&] { return std::none_of(handles.begin(), handles.end(), [](const PollerHandle& h) { return h.running(); }); };
    if (!co_await bots::wait_until_ended(ended, TelegramChannel::STOP_WAIT))
        log::warn(BOT_TARGET, "Telegram: a stopped poller had not ended after {} s", TelegramChannel::STOP_WAIT.count());
}

using bots::EditTurn;

// The gateway's reply turn: an agent's own bot answers as that agent, the global bot through
// the session's routing.
ReplyFn pipeline_reply(std::shared_ptr<const channel_reply::ReplyContext> context) {
    return [context](std::string text, std::string session_id, std::string user_id, std::optional<std::string> agent_id,
                     model::ProgressCallback progress) {
        // The order differs from ReplyFn's: the agent comes second here, ahead of the session and
        // the user.
        return channel_reply::build_reply_as(std::move(text), std::move(agent_id), std::move(session_id), std::move(user_id),
                                             std::move(progress), context);
    };
}

}  // namespace

TelegramChannel::TelegramChannel(ReplyFn reply, TelegramOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->reply = std::move(reply);
    impl_->options = std::move(options);
}

// A dropped adapter leaves its pollers to the runtime's end: stop() is what ends them.
TelegramChannel::~TelegramChannel() { impl_->on_shutdown.reset(); }

std::string_view TelegramChannel::name() const { return bots::TELEGRAM; }

// Returns early in three cases: without a reply function the state is left as it was, while a bad
// service base or unavailable settings set Failed with the reason for the dashboard. Otherwise it
// fills one BotShared and hands over to hot_start().
boost::asio::awaitable<void> TelegramChannel::start(bots::ChannelContext& ctx, bots::RouteHandle&) {
    auto& impl = *impl_;
    // A reply function given to the constructor wins; the gateway's pipeline is used only when
    // none was given.
    if (!impl.reply && ctx.reply) impl.reply = pipeline_reply(ctx.reply);
    if (!impl.reply) {
        log::info(BOT_TARGET, "Telegram channel not started: no reply pipeline is bound in this build");
        co_return;
    }
    auto root = service_base(channels::ChatService::Telegram);
    if (!root) {
        log::warn(BOT_TARGET, "Telegram channel not started: {}", root.error());
        std::lock_guard lock(impl.mu);
        impl.state = bots::ChannelState::Failed;
        impl.detail = root.error();
        co_return;
    }
    auto settings = co_await bots::channel_settings_for(ctx);
    if (!settings) {
        // Without the settings the allow-list cannot be read, and an unchecked bot would answer anyone.
        log::warn(BOT_TARGET, "Telegram channel not started: channel settings unavailable: {}", settings.error());
        std::lock_guard lock(impl.mu);
        impl.state = bots::ChannelState::Failed;
        impl.detail = settings.error();
        co_return;
    }
    auto shared = std::make_shared<BotShared>();
    shared->status = std::make_shared<StatusBoard>(StatusBoard::Publish{}, ctx.metrics);
    if (const auto& reply = ctx.reply) {
        impl.status_map = reply->channel_status;
        shared->confirmations = reply->confirmations;
        // Replaces the board made above with one that also publishes each change to the gateway's
        // status map and event channel. Without a reply context only the metrics are told.
        shared->status = std::make_shared<StatusBoard>(
            [status = reply->channel_status, events = reply->event_tx](const std::string& label, bool connected,
                                                                       const std::optional<std::string>& error) {
                if (status) channel_reply::set_channel_connected(*status, label, connected, error, events.get());
            },
            ctx.metrics);
    }
    shared->home = ctx.home;
    shared->version = ctx.version;
    shared->registry = ctx.registry;
    shared->sessions = ctx.sessions;
    shared->settings = std::move(*settings);
    shared->reply = impl.reply;
    shared->word_of = bots::safety_words_of(ctx.reply);
    shared->word_answer = bots::safety_word_answer_of(ctx.reply);
    shared->agents_now = bots::agents_now_of(ctx.reply, ctx.registry);
    shared->speak = impl.options.speak;
    shared->timing = impl.options.timing;
    shared->clock = impl.options.clock;
    shared->api_root = std::move(*root);
    shared->client_options = impl.options.client_options;
    shared->kept = impl.kept;
    auto inbox = co_await bots::chat_inbox_for(ctx);
    // Not a reason to stop: the intakes are then built with a null inbox, and the bots still
    // answer.
    if (!inbox) log::warn(BOT_TARGET, "Telegram updates are answered without a record (a restart may lose some): {}", inbox.error());
    // Uses the context's spawner for a turn when there is one; otherwise the turn runs detached on
    // the executor.
    auto spawn = [spawn = ctx.spawn, ex = ctx.executor](std::function<boost::asio::awaitable<void>()> body) {
        if (spawn) spawn("Telegram turn", std::move(body));
        else boost::asio::co_spawn(ex, std::move(body), boost::asio::detached);
    };
    shared->intakes = std::make_shared<bots::ChatIntakes>(inbox ? *inbox : nullptr, std::move(spawn),
                                                    bots::max_concurrent_turns(ctx.config.get(), "telegram"));
    // Set only once every field is filled, since a non-null `shared` is what marks the channel as
    // ready.
    impl.shared = shared;
    impl.executor = ctx.executor;
    // The callback is stored inside Impl, so a strong pointer would make Impl keep itself alive.
    // If stop was already requested, emplace runs the callback right here, and it locks `mu`,
    // which must therefore not be held.
    std::weak_ptr<Impl> weak = impl_;
    impl.on_shutdown.emplace(ctx.stop, std::function<void()>([weak] {
                                 if (auto self = weak.lock()) self->abort_all();
                             }));
    co_await hot_start();
}

boost::asio::awaitable<std::optional<PollerHandle>> TelegramChannel::hot_start() {
    auto impl = impl_;
    if (!impl->shared) co_return std::nullopt;
    // Each token's old poller is aborted just before that token is started again. Pollers whose
    // tokens are no longer configured are left running.
    auto before = [impl](const std::string& token) { impl->replace(token); };
    auto bots = co_await start_telegram_bots(impl->executor, impl->shared, before);
    std::optional<PollerHandle> last;
    // Copied out before the list is moved into the table.
    if (!bots.empty()) last = bots.back().handle;
    impl->file(std::move(bots));
    co_return last;
}

boost::asio::awaitable<bool> TelegramChannel::hot_start_global() {
    auto impl = impl_;
    if (!impl->shared) co_return false;
    // Taken before the config is read, so an edit that waited its turn works from the token as it
    // is now.
    auto turn = co_await EditTurn::take(impl->editing);
    auto read_global = [home = impl->shared->home] {
        return security::read_encrypted_config_field(home, "channels", "telegram_bot_token");
    };
    const auto global = co_await core::on_blocking_pool(std::move(read_global));
    const std::string token = global.value_or("");
    // The label finds the global bot whatever its old token was, and the token finds an agent's
    // bot already using the new one. With "telegram" on T1, "telegram:ada" on T2 and T2 as the new
    // token, both stop and only "telegram" starts, on T2.
    auto stopped = impl->take([&](const StartedBot& b) { return b.label == "telegram" || (!token.empty() && b.token == token); });
    co_await wait_ended(stopped.handles);
    for (const auto& label : stopped.labels) impl->forget(label);
    // With no token configured the edit amounts to stopping the global bot.
    if (token.empty()) co_return false;
    auto handle = co_await spawn_telegram_bot(impl->executor, token, "telegram", std::nullopt, impl->shared);
    // The old bot is already stopped by now, so a token that fails its check leaves no global bot
    // polling.
    if (!handle) co_return false;
    std::vector<StartedBot> bots;
    bots.push_back({"telegram", token, *handle});
    impl->file(std::move(bots));
    co_return true;
}

boost::asio::awaitable<std::vector<std::string>> TelegramChannel::restart_all(std::shared_ptr<const agent::AgentRegistry> agents) {
    auto impl = impl_;
    if (!impl->shared) co_return std::vector<std::string>{};
    auto turn = co_await EditTurn::take(impl->editing);
    auto stopped = impl->take([](const StartedBot&) { return true; });
    co_await wait_ended(stopped.handles);
    for (const auto& label : stopped.labels) impl->forget(label);
    // The new bots read the edit's agents; what the channel itself holds stays as it is, for the
    // readers that take no turn (status()).
    auto fresh = std::make_shared<BotShared>(*impl->shared);
    if (agents) fresh->registry = std::move(agents);
    // No `before_start` is needed, as every poller in the table was taken out above.
    auto bots = co_await start_telegram_bots(impl->executor, fresh);
    std::vector<std::string> labels;
    for (const auto& b : bots) labels.push_back(b.label);
    impl->file(std::move(bots));
    co_return labels;
}

boost::asio::awaitable<void> TelegramChannel::stop_bot(std::string label) {
    auto impl = impl_;
    auto turn = co_await EditTurn::take(impl->editing);
    auto stopped = impl->take([&](const StartedBot& b) { return b.label == label; });
    co_await wait_ended(stopped.handles);
    // Goes by the requested label and not by what was stopped, so the entry of a bot that never
    // got to poll is cleared as well.
    impl->forget(label);
}

boost::asio::awaitable<void> TelegramChannel::stop() {
    // Comes first and without `mu`: the reset waits for a callback in progress, and that callback
    // needs `mu` to finish.
    impl_->on_shutdown.reset();
    impl_->abort_all();
    std::lock_guard lock(impl_->mu);
    impl_->state = bots::ChannelState::Off;
    co_return;
}

bots::ChannelStatus TelegramChannel::status() const {
    std::lock_guard lock(impl_->mu);
    bots::ChannelStatus s{std::string(bots::TELEGRAM), impl_->state, impl_->detail};
    // Only Running gets a fresh detail; other states show the stored one. Two pollers with one of
    // them down give "2 bot(s) polling; telegram:ada: timed out".
    if (s.state == bots::ChannelState::Running && impl_->shared) {
        std::vector<std::string> down;
        for (const auto& [label, st] : impl_->shared->status->snapshot())
            if (!st.connected) down.push_back(fmt::format("{}: {}", label, st.error.value_or("disconnected")));
        s.detail = fmt::format("{} bot(s) polling", impl_->pollers.size());
        for (const auto& d : down) s.detail += "; " + d;
    }
    return s;
}

std::vector<std::string> TelegramChannel::running_labels() const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> out;
    // The table is sorted by token, so the labels come in token order and not in start order.
    for (const auto& [token, bot] : impl_->pollers) out.push_back(bot.label);
    return out;
}

std::shared_ptr<bots::ChannelAdapter> telegram_channel(ReplyFn reply, TelegramOptions options) {
    return std::make_shared<TelegramChannel>(std::move(reply), std::move(options));
}

}  // namespace vellomar::gateway::bots::telegram
