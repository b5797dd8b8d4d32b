#include "gateway/assembly/channel_control.hpp"

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/toml.hpp"
#include "gateway/bots/discord/channel.hpp"
#include "gateway/bots/line/line_channel.hpp"
#include "gateway/bots/telegram/bot.hpp"

namespace vellomar::gateway::assembly {

namespace {

class AdapterControl final : public server::ChannelControl {
public:
    AdapterControl(std::shared_ptr<channels::telegram::TelegramChannel> telegram, std::shared_ptr<discord::DiscordChannel> discord,
                   std::shared_ptr<line::LineChannel> line, std::filesystem::path home)
        : telegram_(std::move(telegram)), discord_(std::move(discord)), line_(std::move(line)), home_(std::move(home)) {}

    boost::asio::awaitable<bool> hot_start_global(std::string platform) override {
        if (platform == "telegram") co_return telegram_ ? co_await telegram_->hot_start_global() : false;
        if (platform == "discord") co_return discord_ ? co_await discord_->hot_start_global() : false;
        if (platform == "line" && line_) {
            auto read = [home = home_] {
                auto text = core::read_file(home / "config.toml");
                if (!text) return line::LineConfig{};
                auto doc = core::toml::parse(*text);
                return doc ? line::read_line_config(*doc, home) : line::LineConfig{};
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
        else if (key == "line" && line_) (void)co_await line_->use_credentials(line::LineConfig{});
    }

private:
    std::shared_ptr<channels::telegram::TelegramChannel> telegram_;
    std::shared_ptr<discord::DiscordChannel> discord_;
    std::shared_ptr<line::LineChannel> line_;
    std::filesystem::path home_;
};

}  // namespace

std::shared_ptr<server::ChannelControl> make_channel_control(const channels::ChannelRegistry& channels, std::filesystem::path home) {
    return std::make_shared<AdapterControl>(
        std::dynamic_pointer_cast<channels::telegram::TelegramChannel>(channels.adapter(channels::TELEGRAM)),
        std::dynamic_pointer_cast<discord::DiscordChannel>(channels.adapter(channels::DISCORD)),
        std::dynamic_pointer_cast<line::LineChannel>(channels.adapter(channels::LINE)), std::move(home));
}

}  // namespace vellomar::gateway::assembly
