#include "gateway/assembly/channel_control.hpp"

#include "core/async.hpp"
#include "core/config_file.hpp"
#include "gateway/assembly/steps.hpp"
#include "gateway/bots/webchat/webchat.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/bots/discord/channel.hpp"
#include "gateway/bots/line/line_channel.hpp"
#include "gateway/bots/telegram/bot.hpp"

namespace vellomar::gateway::assembly {

namespace {

class AdapterControl final : public server::ChannelControl {
public:
    AdapterControl(std::shared_ptr<bots::telegram::TelegramChannel> telegram, std::shared_ptr<bots::discord::DiscordChannel> discord,
                   std::shared_ptr<bots::line::LineChannel> line, std::filesystem::path home)
        : telegram_(std::move(telegram)), discord_(std::move(discord)), line_(std::move(line)), home_(std::move(home)) {}

    boost::asio::awaitable<bool> hot_start_global(std::string platform) override {
        if (platform == "telegram") co_return telegram_ ? co_await telegram_->hot_start_global() : false;
        if (platform == "discord") co_return discord_ ? co_await discord_->hot_start_global() : false;
        if (platform == "line" && line_) {
            auto read = [home = home_] {
                auto doc = core::load_config_file(home);
                return doc ? bots::line::read_line_config(*doc, home) : bots::line::LineConfig{};
            };
            auto config = co_await core::on_blocking_pool(std::move(read));
            co_return co_await line_->use_credentials(std::move(config));
        }
        co_return false;
    }

    boost::asio::awaitable<std::vector<std::string>> restart_all(std::string platform,
                                                                 std::shared_ptr<const agent::AgentRegistry> agents) override {
        if (platform == "telegram" && telegram_) co_return co_await telegram_->restart_all(std::move(agents));
        if (platform == "discord" && discord_) co_return co_await discord_->restart_all(std::move(agents));
        co_return std::vector<std::string>{};
    }

    boost::asio::awaitable<void> stop(std::string key) override {
        const auto platform = std::string_view(key).substr(0, key.find(':'));
        if (platform == "telegram" && telegram_) co_await telegram_->stop_bot(key);
        else if (platform == "discord" && discord_) co_await discord_->stop_bot(key);
        else if (key == "line" && line_) (void)co_await line_->use_credentials(bots::line::LineConfig{});
    }

private:
    std::shared_ptr<bots::telegram::TelegramChannel> telegram_;
    std::shared_ptr<bots::discord::DiscordChannel> discord_;
    std::shared_ptr<bots::line::LineChannel> line_;
    std::filesystem::path home_;
};

}  // namespace

std::shared_ptr<server::ChannelControl> make_channel_control(const channels::ChannelRegistry& channels, std::filesystem::path home) {
    return std::make_shared<AdapterControl>(
        std::dynamic_pointer_cast<bots::telegram::TelegramChannel>(channels.adapter(channels::TELEGRAM)),
        std::dynamic_pointer_cast<bots::discord::DiscordChannel>(channels.adapter(channels::DISCORD)),
        std::dynamic_pointer_cast<bots::line::LineChannel>(channels.adapter(channels::LINE)), std::move(home));
}

GatewayStep channel_step(std::string_view channel) {
    return {std::string(channel),
            [channel](GatewayContext& ctx) -> StepResult {
                co_await ctx.channels.start(channel, ctx.services_ctx);
                co_return ok();
            },
            [channel](GatewayContext& ctx) -> boost::asio::awaitable<void> { co_await ctx.channels.stop(channel); }};
}

// From here the dashboard's channel and agent edits start and stop bots; before (or without a
// reply context) they only write the files.
StepResult publish_channel_control(GatewayContext& ctx) {
    if (ctx.services_ctx.reply)
        std::atomic_store(&ctx.state->channel_control, make_channel_control(ctx.channels, ctx.params.home));
    co_return ok();
}

StepStop withdraw_channel_control(GatewayContext& ctx) {
    std::atomic_store(&ctx.state->channel_control, std::shared_ptr<server::ChannelControl>());
    co_return;
}

// The banner's line per channel that started bots.
StepResult announce_bots(GatewayContext& ctx) {
    if (!ctx.params.on_bots) co_return ok();
    std::vector<std::string> bots;
    for (const auto& status : ctx.channels.statuses()) {
        if (status.name == bots::webchat::WEB_CHAT || status.state != channels::ChannelState::Running) continue;
        bots.push_back(status.detail.empty() ? status.name : fmt::format("{}: {}", status.name, status.detail));
    }
    auto announce = [&ctx, bots = std::move(bots)]() mutable { ctx.params.on_bots(std::move(bots)); };
    co_await core::on_blocking_pool(std::move(announce));
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
