// The LINE bot as one of the gateway's channels: it declares POST /webhook/line when the router
// is composed, and at its start step reads the channel's credentials from config.toml, checks
// the access token with LINE's /info and, when that passes, serves the webhook.
#pragma once

#include "gateway/bots/channel.hpp"
#include "gateway/bots/registry.hpp"
#include "gateway/bots/line/line_webhook.hpp"

#include <mutex>

namespace vellomar::gateway::bots::line {

struct LineChannelOptions {
    LineReplyFn reply;  // none: the channel cannot answer and does not start
    LineRestoreFn restore;
    // The gateway's one settings instance; none: opened on <home>/sessions.db at start.
    std::function<std::shared_ptr<stores::ChannelSettingsManager>()> settings;
    net::HttpClientOptions http;
    // Told every change of the channel's state, for the dashboard.
    std::function<void(const bots::ChannelStatus&)> on_status;
    std::function<bool(std::string_view ip)> content_address_allowed;
};

struct LineConfig {
    std::optional<std::string> token;  // none or empty: no LINE bot
    std::string secret;
};

// `[channels] line_channel_token` and `line_channel_secret` (each also sealed as `..._enc`).
LineConfig read_line_config(const core::tree::Node& config, const std::filesystem::path& home);

class LineChannel final : public bots::ChannelAdapter {
public:
    explicit LineChannel(LineChannelOptions options) : options_(std::move(options)) {
        status_->status.name = std::string(bots::LINE);
        status_->on_status = options_.on_status;
    }

    std::string_view name() const override;
    std::vector<bots::DeclaredRoute> routes() const override;
    boost::asio::awaitable<void> start(bots::ChannelContext& ctx, bots::RouteHandle& routes) override;
    boost::asio::awaitable<void> stop() override;
    bots::ChannelStatus status() const override;

    // New credentials from the dashboard: a running channel's webhook checks the new secret
    // (and its answers use the new token) from the next call on; a channel that is off starts
    // with them as at its step. True when the webhook is served afterwards. Only after start().
    boost::asio::awaitable<bool> use_credentials(LineConfig config);
    std::string_view service_type() const override { return "line"; }
    // use_credentials with those config.toml holds now.
    boost::asio::awaitable<bool> hot_start_global() override;
    // The global channel ("line") stops serving; LINE has no bots of agents.
    boost::asio::awaitable<void> stop_bot(std::string key) override;

    // The channel's state, shared with the served route, which may outlive the adapter.
    struct StatusCell {
        mutable std::mutex mu;
        bots::ChannelStatus status;
        std::function<void(const bots::ChannelStatus&)> on_status;
        void set(bots::ChannelState state, std::string detail);
    };

private:
    void set_status(bots::ChannelState state, std::string detail) { status_->set(state, std::move(detail)); }
    boost::asio::awaitable<void> start_with(LineConfig config);
    void serve(std::shared_ptr<const LineState> state);

    LineChannelOptions options_;
    // What the start step gave, kept for a later start with new credentials.
    std::optional<bots::ChannelContext> ctx_;
    bots::RouteHandle* routes_ = nullptr;
    std::mutex serving_mu_;
    std::shared_ptr<const LineState> serving_;
    std::shared_ptr<bots::ChatIntake> intake_;
    std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>();
};

}  // namespace vellomar::gateway::bots::line
