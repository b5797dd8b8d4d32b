/*
 * Connects the dashboard's channel edits to the chat adapters and reports which bots are running.
 * An edit looks up its adapter by service type, awaits the start, restart or stop, then collects
 * the running bots' lines afresh and passes them to the callback on the blocking pool. The start
 * banner is built from the same lines. The gateway steps start and stop single channels, and
 * publish or withdraw the control in the state the handlers share.
 */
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

#include <fmt/core.h>

namespace vellomar::gateway::assembly {

namespace {

// A line per channel that runs bots ("Telegram channel: 1 bot(s) polling").
std::vector<std::string> running_bots(const std::vector<std::shared_ptr<bots::ChannelAdapter>>& channels) {
    std::vector<std::string> bots;
    for (const auto& channel : channels) {
        if (!channel->announced()) continue;
        const auto status = channel->status();
        if (status.state != bots::ChannelState::Running) continue;
        // An empty detail gives the name alone, without a trailing colon.
        bots.push_back(status.detail.empty() ? status.name : fmt::format("{}: {}", status.name, status.detail));
    }
    return bots;
}

// The dashboard's edits reach the adapter that answers the service the platform or key names.
class AdapterControl final : public server::ChannelControl {
public:
    AdapterControl(const bots::ChannelRegistry& channels, std::function<void(std::vector<std::string>)> bots_changed)
        : bots_changed_(std::move(bots_changed)) {
        // Two lists, because they serve different ends: this one holds every registered adapter
        // for the report, the other only those that answer a known chat service, for edits. Both
        // share ownership, so the registry reference is not kept.
        for (const auto& name : channels.names()) announced_.push_back(channels.adapter(name));
        for (const auto& service : core::CHAT_SERVICES)
            if (auto adapter = channels.adapter_for_service(service.type)) adapters_.push_back(std::move(adapter));
    }

    boost::asio::awaitable<bool> hot_start_global(std::string platform) override {
        const auto adapter = of(platform);
        const bool started = adapter ? co_await adapter->hot_start_global() : false;
        // Runs even when nothing started: the report is a full list, not a difference, so
        // repeating it does no harm.
        co_await changed();
        co_return started;
    }

    boost::asio::awaitable<std::vector<std::string>> restart_all(std::string platform,
                                                                 std::shared_ptr<const agent::AgentRegistry> agents) override {
        std::vector<std::string> labels;
        if (const auto adapter = of(platform)) labels = co_await adapter->restart_all(std::move(agents));
        co_await changed();
        co_return labels;
    }

    boost::asio::awaitable<void> stop(std::string key) override {
        // The platform is the part before the first colon: "a:b" looks up "a", and a key without a
        // colon is looked up whole. The lookup is over before the key is moved, so the view into
        // it is no longer used.
        if (const auto adapter = of(std::string_view(key).substr(0, key.find(':')))) co_await adapter->stop_bot(std::move(key));
        co_await changed();
    }

private:
    // What the gateway's record says of its bots follows the edit (`vellomar status` reads it).
    boost::asio::awaitable<void> changed() {
        if (!bots_changed_) co_return;
        // The lines are gathered here, before the switch to the pool; only the callback runs
        // there. It is reached through this object, so whoever awaits an edit must hold the
        // control until it ends.
        auto tell = [this, bots = running_bots(announced_)]() mutable { bots_changed_(std::move(bots)); };
        co_await core::on_blocking_pool(std::move(tell));
    }

    std::function<void(std::vector<std::string>)> bots_changed_;
    std::vector<std::shared_ptr<bots::ChannelAdapter>> announced_;
    std::shared_ptr<bots::ChannelAdapter> of(std::string_view platform) const {
        // Exact match on the service type; null for an unknown platform, which each edit takes as
        // nothing to do.
        for (const auto& adapter : adapters_)
            if (adapter->service_type() == platform) return adapter;
        return nullptr;
    }

    std::vector<std::shared_ptr<bots::ChannelAdapter>> adapters_;
};

}  // namespace

std::shared_ptr<server::ChannelControl> make_channel_control(const bots::ChannelRegistry& channels,
                                                             std::function<void(std::vector<std::string>)> bots_changed) {
    return std::make_shared<AdapterControl>(channels, std::move(bots_changed));
}

GatewayStep channel_step(std::string_view channel) {
    // The step's name is a copy, but both lambdas keep the view, so the text behind it must
    // outlive the step.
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
        ctx.state->families.get<handlers::ChannelEditsDeps>().control.store(make_channel_control(ctx.channels, ctx.params.on_bots_changed));
    co_return ok();
}

StepStop withdraw_channel_control(GatewayContext& ctx) {
    // Drops only the published reference; an edit that holds its own can still finish.
    ctx.state->families.get<handlers::ChannelEditsDeps>().control.store(nullptr);
    co_return;
}

// The banner's line per channel that started bots.
StepResult announce_bots(GatewayContext& ctx) {
    if (!ctx.params.on_bots) co_return ok();
    std::vector<std::shared_ptr<bots::ChannelAdapter>> channels;
    for (const auto& name : ctx.channels.names()) channels.push_back(ctx.channels.adapter(name));
    auto bots = running_bots(channels);
    // Capturing the context by reference is sound because this coroutine waits for the call to
    // end.
    auto announce = [&ctx, bots = std::move(bots)]() mutable { ctx.params.on_bots(std::move(bots)); };
    co_await core::on_blocking_pool(std::move(announce));
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
