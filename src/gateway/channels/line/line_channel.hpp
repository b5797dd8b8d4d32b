// The LINE bot as one of the gateway's channels: it declares POST /webhook/line when the router
// is composed, and at its start step reads the channel's credentials from config.toml, checks
// the access token with LINE's /info and, when that passes, serves the webhook.
#pragma once

#include "gateway/channels/channel.hpp"
#include "gateway/channels/registry.hpp"
#include "gateway/channels/line/line_webhook.hpp"

#include <mutex>

namespace vellomar::gateway::line {

struct LineChannelOptions {
    LineReplyFn reply;  // none: the channel cannot answer and does not start
    LineRestoreFn restore;
    // The gateway's one settings instance; none: opened on <home>/sessions.db at start.
    std::function<std::shared_ptr<channel_settings::ChannelSettingsManager>()> settings;
    net::HttpClientOptions http;
    // Told every change of the channel's state, for the dashboard.
    std::function<void(const channels::ChannelStatus&)> on_status;
    std::function<bool(std::string_view ip)> content_address_allowed;
};

struct LineConfig {
    std::optional<std::string> token;  // none or empty: no LINE bot
    std::string secret;
};

// `[channels] line_channel_token` and `line_channel_secret` (each also sealed as `..._enc`).
LineConfig read_line_config(const core::tree::Node& config, const std::filesystem::path& home);

class LineChannel final : public channels::ChannelAdapter {
public:
    explicit LineChannel(LineChannelOptions options) : options_(std::move(options)) {
        status_->status.name = std::string(channels::LINE);
        status_->on_status = options_.on_status;
    }

    std::string_view name() const override;
    std::vector<channels::DeclaredRoute> routes() const override;
    boost::asio::awaitable<void> start(channels::ChannelContext& ctx, channels::RouteHandle& routes) override;
    boost::asio::awaitable<void> stop() override;
    channels::ChannelStatus status() const override;

    // The channel's state, shared with the served route, which may outlive the adapter.
    struct StatusCell {
        mutable std::mutex mu;
        channels::ChannelStatus status;
        std::function<void(const channels::ChannelStatus&)> on_status;
        void set(channels::ChannelState state, std::string detail);
    };

private:
    void set_status(channels::ChannelState state, std::string detail) { status_->set(state, std::move(detail)); }

    LineChannelOptions options_;
    std::shared_ptr<channels::ChatIntake> intake_;
    std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>();
};

}  // namespace vellomar::gateway::line
