#include "agent/agent_resolver.hpp"

#include "core/unicode.hpp"

namespace vellomar::agent {

namespace {

struct WantedBinding {
    std::string_view kind;
    std::string_view id;
};

// "discord:123" is a channel, "discord:thread:456" a thread, "discord:123:extra" the channel 123.
// The first part is not looked at, so other channels' two-part keys meet the channel bindings too.
std::optional<WantedBinding> binding_for(std::string_view chat_key) {
    auto first = chat_key.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = chat_key.substr(first + 1);
    auto second = rest.find(':');
    if (second == std::string_view::npos) return WantedBinding{"channel", rest};
    auto middle = rest.substr(0, second);
    if (middle == "thread") return WantedBinding{"thread", rest.substr(second + 1)};
    return WantedBinding{"channel", middle};
}

}  // namespace

const LoadedAgent* AgentResolver::resolve(const core::Message& message) const {
    const auto agents = registry_.list();

    std::optional<std::string> lowered_text;
    for (const auto* agent : agents) {
        const auto& trigger = agent->config.agent.trigger;
        if (trigger.empty()) continue;
        if (!lowered_text) lowered_text = core::unicode::to_lower(message.content);
        if (lowered_text->find(core::unicode::to_lower(trigger)) != std::string::npos) return agent;
    }

    if (auto wanted = binding_for(message.chat_id)) {
        for (const auto* agent : agents) {
            const auto& channels = agent->config.channels;
            if (!channels || !channels->discord) continue;
            for (const auto& b : channels->discord->bindings)
                if (b.kind == wanted->kind && b.id == wanted->id) return agent;
        }
    }

    for (const auto* agent : agents) {
        for (const auto& allowed : agent->config.permissions.allowed_channels)
            if (allowed == message.channel) return agent;
    }

    return registry_.main_agent();
}

}  // namespace vellomar::agent
