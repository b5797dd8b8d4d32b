/*
 * Runs the LINE bot: reads its credentials, checks the token with the service, then serves the
 * webhook and feeds its events to the chat intake. What a webhook call needs sits in one
 * LineState, which is filled in completely before serve() publishes it as const; new credentials
 * mean a changed copy and a new router, never an edit in place. start() has to come first, since
 * it stores the context and route handle that hot starts and stop_bot() work with. `serving_`
 * tells whether the bot is up and is guarded by its own mutex, while the status has a separate
 * lock.
 */
#include "gateway/bots/line/line_channel.hpp"

#include "gateway/channel_reply/reply_turn.hpp"

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "gateway/bots/registry.hpp"
#include "gateway/channels/service_bases.hpp"
#include "security/config_crypto.hpp"
#include "stores/channel_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

namespace vellomar::gateway::bots::line {

namespace {

constexpr std::string_view LINE_START_TARGET = "vellomar_gateway::line";
constexpr std::string_view LINE_LABEL = "line";

// "token invalid (HTTP 401 Unauthorized)".
std::string token_refused_text(int status) {
    const auto reason = net::reason_phrase(status);
    // Without this case a status that has no phrase would leave a stray space before the bracket.
    if (reason.empty()) return fmt::format("token invalid (HTTP {})", status);
    return fmt::format("token invalid (HTTP {} {})", status, reason);
}

}  // namespace

// A missing token stays an empty optional, which means the bot is not set up. A missing secret
// becomes an empty string, which still lets the bot start, with a warning. Callers run this on the
// blocking pool.
LineConfig read_line_config(const core::tree::Node& config, const std::filesystem::path& home) {
    LineConfig out;
    out.token = security::decrypt_config_field(config, "channels", "line_channel_token", home);
    if (auto secret = security::decrypt_config_field(config, "channels", "line_channel_secret", home)) out.secret = std::move(*secret);
    return out;
}

std::string_view LineChannel::name() const { return bots::LINE; }

boost::asio::awaitable<void> LineChannel::stop() {
    // Closed first, so no queued turn starts while the rest is taken down. It is null when the bot
    // never got as far as having an intake.
    if (intake_) intake_->close();
    {
        std::lock_guard lock(serving_mu_);
        // Lets go of this object's share only; calls and turns under way hold the state through
        // their own pointers.
        serving_.reset();
    }
    ctx_.reset();
    routes_ = nullptr;
    co_return;
}

std::vector<bots::DeclaredRoute> LineChannel::routes() const {
    return {bots::DeclaredRoute{"POST", std::string(WEBHOOK_PATH), false, {}}};
}

bots::ChannelStatus LineChannel::status() const {
    std::lock_guard lock(status_->mu);
    return status_->status;
}

void LineChannel::StatusCell::set(bots::ChannelState state, std::string detail) {
    bots::ChannelStatus copy;
    {
        std::lock_guard lock(mu);
        status.state = state;
        status.detail = std::move(detail);
        copy = status;
    }
    // Called with a copy and after the lock is released, so a listener may call status(), which
    // takes the same mutex, without deadlocking.
    if (on_status) on_status(copy);
}

boost::asio::awaitable<void> LineChannel::start(bots::ChannelContext& start_ctx, bots::RouteHandle& routes) {
    ctx_ = start_ctx;
    // Only the address is kept, so the handle must outlive its use here, which ends when stop()
    // clears the pointer.
    routes_ = &routes;
    // Takes its own copies of the config pointer and the home path, because it runs on a pool
    // thread.
    auto read = [config = start_ctx.config, home = start_ctx.home] {
        return config ? read_line_config(*config, home) : LineConfig{};
    };
    auto config = co_await core::on_blocking_pool(std::move(read));
    co_await start_with(std::move(config));
}

// Each router is tied to the state it was built with. A call that began under the old router
// finishes with the old credentials, and no lock is needed to read them.
void LineChannel::serve(std::shared_ptr<const LineState> shared) {
    net::Router router;
    router.post(std::string(WEBHOOK_PATH), [shared](const net::HttpRequest& req, net::RequestContext&) {
        return line_webhook_handler(shared, req);
    });
    routes_->fill(std::move(router));
    std::lock_guard lock(serving_mu_);
    serving_ = std::move(shared);
}

boost::asio::awaitable<bool> LineChannel::hot_start_global() {
    if (!ctx_) co_return false;
    // Reads the file again, since the context still holds the configuration of the start. A file
    // that cannot be read or parsed counts as one without a token, which turns a running bot off.
    auto read = [home = ctx_->home] {
        auto text = core::read_file(home / "config.toml");
        if (!text) return LineConfig{};
        auto doc = core::toml::parse(*text);
        return doc ? read_line_config(*doc, home) : LineConfig{};
    };
    auto config = co_await core::on_blocking_pool(std::move(read));
    co_return co_await use_credentials(std::move(config));
}

boost::asio::awaitable<void> LineChannel::stop_bot(std::string key) {
    // Empty credentials take the no-token path of use_credentials(), which clears the route. Other
    // keys are ignored.
    if (key == "line") (void)co_await use_credentials(LineConfig{});
}

// Three cases: a bot that is not running goes through the full start, a running one without a
// token is turned off, and a running one with a token gets the new pair. The result says whether
// the bot is serving afterwards.
boost::asio::awaitable<bool> LineChannel::use_credentials(LineConfig config) {
    if (!ctx_ || !routes_) co_return false;
    std::shared_ptr<const LineState> running;
    {
        std::lock_guard lock(serving_mu_);
        // Copied out so that the lock is free again before the paths below, which take the same
        // mutex themselves; holding it across them would deadlock.
        running = serving_;
    }
    if (!running) {
        co_await start_with(std::move(config));
        std::lock_guard lock(serving_mu_);
        // start_with() returns nothing, so its success is read from `serving_`, which it sets
        // through serve() once its checks have passed.
        co_return serving_ != nullptr;
    }
    if (!config.token || config.token->empty()) {
        // No token: nothing may be answered any more, under any secret.
        routes_->clear();
        {
            std::lock_guard lock(serving_mu_);
            serving_.reset();
        }
        set_status(bots::ChannelState::Off, "");
        co_return false;
    }
    // Calls under way finish with the pair they began with; the next one gets the new pair.
    auto next = std::make_shared<LineState>(*running);
    next->channel_token = std::move(*config.token);
    next->channel_secret = std::move(config.secret);
    if (next->channel_secret.empty())
        log::warn(LINE_START_TARGET, "LINE channel secret is not set: every webhook call will be refused (401)");
    serve(std::move(next));
    co_return true;
}

// The checks run before anything is served: a reply pipeline, the service addresses, the token,
// then the channel settings. Each failure sets the status and returns, leaving the route unfilled.
boost::asio::awaitable<void> LineChannel::start_with(LineConfig config) {
    auto& ctx = *ctx_;
    auto& routes = *routes_;
    // No token means LINE is not set up, which is no failure: the status is left untouched and
    // nothing is logged.
    if (!config.token || config.token->empty()) co_return;
    // The dashboard's one channel-status map, told of every change it should show.
    auto mark = [reply = ctx.reply](bool connected, std::optional<std::string> error) {
        if (reply && reply->channel_status)
            channel_reply::set_channel_connected(*reply->channel_status, LINE_LABEL, connected, std::move(error), reply->event_tx.get());
    };
    // A reply function supplied through the options takes precedence over the one built from the
    // context.
    if (!options_.reply && ctx.reply) {
        // The inner turn, restored under the agent that answered.
        options_.reply = [context = ctx.reply](std::string text, std::string session_id, std::string user_id,
                                               model::ProgressCallback progress) -> boost::asio::awaitable<LineTurn> {
            std::optional<std::string> routed;  // the session's own routing picks the agent
            // The session id is passed as a copy because the restore step below still needs it;
            // the user id and progress callback are moved, this being their last use.
            auto turn = co_await channel_reply::build_reply_with_session_inner(std::move(text), std::move(routed), session_id,
                                                                               std::move(user_id), std::move(progress), context);
            // Reads the agent id before the return statement moves it away.
            auto restored = co_await channel_reply::restore_for_channel(std::move(turn.text), context, turn.agent_id,
                                                                        std::move(session_id));
            co_return LineTurn{std::move(restored), std::move(turn.agent_id)};
        };
    }
    if (!options_.reply) {
        log::warn(LINE_START_TARGET, "LINE bot not started: this build has no reply pipeline for it");
        set_status(bots::ChannelState::Failed, "no reply pipeline");
        co_return;
    }
    auto api = channels::service_base(channels::ChatService::LineApi);
    auto data = channels::service_base(channels::ChatService::LineData);
    if (!api || !data) {
        // When both addresses are bad, the API one is reported.
        const auto why = !api ? api.error() : data.error();
        log::warn(LINE_START_TARGET, "LINE bot not started: {}", why);
        set_status(bots::ChannelState::Failed, why);
        co_return;
    }

    // Still writable here. It must be complete before serve() below, since webhook calls read it
    // without a lock.
    auto state = std::make_shared<LineState>();
    state->channel_token = std::move(*config.token);
    state->channel_secret = std::move(config.secret);
    state->home = ctx.home;
    state->api_base = *api + "/v2/bot";
    state->data_base = *data;
    state->client = net::HttpClient(options_.http);
    state->registry = ctx.registry;
    state->reply = options_.reply;
    state->word_of = bots::safety_words_of(ctx.reply);
    state->word_answer = bots::safety_word_answer_of(ctx.reply);
    state->restore = options_.restore;
    state->content_address_allowed = options_.content_address_allowed;
    state->spawn = [spawn = ctx.spawn, ex = ctx.executor](std::function<boost::asio::awaitable<void>()> body) {
        // The spawner of the context is preferred. Otherwise the body runs detached on the
        // executor, inside a lambda that owns it, because a coroutine made from a function object
        // needs that object until it ends.
        if (spawn) spawn("LINE events", std::move(body));
        else boost::asio::co_spawn(ex, [body = std::move(body)]() -> boost::asio::awaitable<void> { co_await body(); },
                                   boost::asio::detached);
    };
    // Captures the status cell and not `this`, so a turn that outlives the channel can still
    // report. The error is copied into the cell first and only then moved on to the dashboard.
    state->status = [cell = status_, mark](bool connected, std::optional<std::string> error) {
        cell->set(connected ? bots::ChannelState::Running : bots::ChannelState::Failed, error.value_or(""));
        mark(connected, std::move(error));
    };
    if (state->channel_secret.empty())
        log::warn(LINE_START_TARGET, "LINE channel secret is not set: every webhook call will be refused (401)");

    // Asks the service about the bot itself, which tries the token before any webhook call is
    // answered.
    net::ClientHeaders auth_header{{"Authorization", "Bearer " + state->channel_token}};
    auto info = co_await state->client.get(state->api_base + "/info", std::move(auth_header));
    // No reply at all, as opposed to the refusal handled below: here the transport error is shown,
    // there the HTTP status.
    if (!info) {
        log::warn(LINE_START_TARGET, "LINE connection failed: {}", info.error().detail());
        set_status(bots::ChannelState::Failed, info.error().detail());
        mark(false, info.error().detail());
        co_return;
    }
    if (!info->ok()) {
        const auto text = token_refused_text(info->status);
        log::warn(LINE_START_TARGET, "LINE bot {}", text);
        set_status(bots::ChannelState::Failed, text);
        mark(false, text);
        co_return;
    }
    // The status alone decides that the token is good; a body that does not read costs just the
    // name in the log.
    if (auto profile = read_bot_info(info->body))
        log::info(LINE_START_TARGET, "💬 LINE bot connected: {}", profile->display_name.value_or(std::string("unknown")));
    else
        log::info(LINE_START_TARGET, "💬 LINE bot token verified");

    if (options_.settings) state->settings = options_.settings();
    // Settings from the options win; if there are none, or they come back null, the channel's
    // stored ones are opened.
    if (!state->settings) {
        auto opened = co_await bots::channel_settings_for(ctx);
        if (!opened) {
            // Without its settings the bot cannot tell which chats it may answer: it answers none.
            log::warn(LINE_START_TARGET, "LINE bot not started: channel settings unavailable: {}", opened.error());
            set_status(bots::ChannelState::Failed, "channel settings unavailable");
            mark(false, "channel settings unavailable");
            co_return;
        }
        state->settings = std::move(*opened);
    }

    // Unlike the settings, a missing inbox does not stop the start: the intake gets a null one and
    // works from memory.
    auto inbox = co_await bots::chat_inbox_for(ctx);
    if (!inbox) log::warn(LINE_START_TARGET, "LINE events are answered without a record (a restart may lose some): {}", inbox.error());
    state->intake = std::make_shared<bots::ChatIntake>(
        std::string(bots::LINE), inbox ? *inbox : nullptr,
        bots::ChatQueue::make(state->spawn, bots::max_concurrent_turns(ctx.config.get(), "line")));
    // Kept here as well so that stop() can close it.
    intake_ = state->intake;

    std::shared_ptr<const LineState> shared = state;
    (void)routes;
    // Goes live before the old updates are queued, so a new event may reach the inbox first and be
    // read back by recover(). The queue refuses a key it already holds, which keeps such an event
    // from being queued twice.
    serve(shared);
    set_status(bots::ChannelState::Running, "");
    mark(true, std::nullopt);
    co_await shared->intake->recover([shared](const bots::InboxEntry& entry) -> std::optional<bots::IntakeJob> {
        // A stored payload that no longer parses gives no job, and recover() then logs it and
        // marks it done.
        auto event = read_event(entry.payload);
        if (!event) return std::nullopt;
        return [shared, event = std::move(*event)](bots::Claim claim) { return handle_event(shared, event, std::move(claim)); };
    });
    log::info(LINE_START_TARGET, "   LINE webhook endpoint: {}", WEBHOOK_PATH);
    log::info(LINE_START_TARGET, "   ⚠ 請在 LINE Developer Console 設定 Webhook URL: https://your-host.example:18789{}", WEBHOOK_PATH);
}

}  // namespace vellomar::gateway::bots::line
