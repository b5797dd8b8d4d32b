#include "gateway/assembly/channel_control.hpp"

#include "core/async.hpp"
#include "core/config_file.hpp"
#include "gateway/assembly/steps.hpp"
#include "gateway/bots/webchat/webchat.hpp"
#include "gateway/handlers/channel_edits_deps.hpp"
#include "gateway/server/app_state.hpp"
#include "core/chat_services.hpp"
#include "gateway/bots/registry.hpp"
#include "gateway/server/channel_control.hpp"

namespace vellomar::gateway::assembly {

namespace {

// The dashboard's edits reach the adapter that answers the service the platform or key names.
class AdapterControl final : public server::ChannelControl {
public:
    explicit AdapterControl(const bots::ChannelRegistry& channels) {
        for (const auto& service : core::CHAT_SERVICES)
            if (auto adapter = channels.adapter_for_service(service.type)) adapters_.push_back(std::move(adapter));
    }

    boost::asio::awaitable<bool> hot_start_global(std::string platform) override {
        const auto adapter = of(platform);
        co_return adapter ? co_await adapter->hot_start_global() : false;
    }

    boost::asio::awaitable<std::vector<std::string>> restart_all(std::string platform,
                                                                 std::shared_ptr<const agent::AgentRegistry> agents) override {
        if (const auto adapter = of(platform)) co_return co_await adapter->restart_all(std::move(agents));
        co_return std::vector<std::string>{};
    }

    boost::asio::awaitable<void> stop(std::string key) override {
        if (const auto adapter = of(std::string_view(key).substr(0, key.find(':')))) co_await adapter->stop_bot(std::move(key));
    }

private:
    std::shared_ptr<bots::ChannelAdapter> of(std::string_view platform) const {
        for (const auto& adapter : adapters_)
            if (adapter->service_type() == platform) return adapter;
        return nullptr;
    }

    std::vector<std::shared_ptr<bots::ChannelAdapter>> adapters_;
};

}  // namespace

std::shared_ptr<server::ChannelControl> make_channel_control(const bots::ChannelRegistry& channels) {
    return std::make_shared<AdapterControl>(channels);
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
    if (ctx.services_ctx.reply) ctx.state->families.get<handlers::ChannelEditsDeps>().control.store(make_channel_control(ctx.channels));
    co_return ok();
}

StepStop withdraw_channel_control(GatewayContext& ctx) {
    ctx.state->families.get<handlers::ChannelEditsDeps>().control.store(nullptr);
    co_return;
}

// The banner's line per channel that started bots.
StepResult announce_bots(GatewayContext& ctx) {
    if (!ctx.params.on_bots) co_return ok();
    std::vector<std::string> bots;
    for (const auto& name : ctx.channels.names()) {
        const auto channel = ctx.channels.adapter(name);
        if (!channel->announced()) continue;
        const auto status = channel->status();
        if (status.state != bots::ChannelState::Running) continue;
        bots.push_back(status.detail.empty() ? status.name : fmt::format("{}: {}", status.name, status.detail));
    }
    auto announce = [&ctx, bots = std::move(bots)]() mutable { ctx.params.on_bots(std::move(bots)); };
    co_await core::on_blocking_pool(std::move(announce));
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
