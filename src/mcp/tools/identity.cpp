/*
 * Looks up who is behind a channel and external id in the wiki cache under the home directory and
 * answers with the person's record as JSON. The provider is built for each call. A provider
 * failure is a tool error, while an unknown person is an ordinary text answer telling the model to
 * treat them as a stranger.
 */
#include "mcp/tools/identity.hpp"

#include "core/log.hpp"
#include "identity/providers/wiki_cache.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::mcp::tools {

namespace {
constexpr std::string_view IDENTITY_TOOLS_TARGET = "vellomar_mcp::tools::identity";
}

ToolResult identity_resolve(ToolContext& ctx, const ToolArgs& args) {
    auto channel = args.require("channel", "Missing required parameter: channel");
    if (!channel) return channel.error();
    auto external_id = args.require("external_id", "Missing required parameter: external_id");
    if (!external_id) return external_id.error();

    auto kind = identity::ChannelKind::parse_wire(*channel);
    auto provider = identity::providers::WikiCacheIdentityProvider::for_home(ctx.home());
    auto found = provider.resolve_by_channel(kind, *external_id);
    // The result has two layers: the outer one fails when the lookup itself failed, the inner one
    // is empty when the lookup worked but matched nobody. They must be tested in this order.
    if (!found) {
        auto text = found.error().to_string();
        log::info(IDENTITY_TOOLS_TARGET, "identity_resolve: provider error: {}", text);
        return tool_error(fmt::format("Identity provider error: {}", text));
    }
    if (!*found) {
        // The channel and external id go into the answer but are left out of this log line.
        log::info(IDENTITY_TOOLS_TARGET, "identity_resolve: no match");
        return tool_text(fmt::format("No identity record matched (channel={}, external_id={}). The person is not in the "
                                     "wiki cache; treat as a stranger unless you can resolve them by other means.",
                                     kind.as_wire(), *external_id));
    }
    log::info(IDENTITY_TOOLS_TARGET, "identity_resolve: matched person_id={}", (*found)->person_id);
    // Keys in ascending order, two-space indentation.
    nlohmann::json person = identity::to_json(**found);
    return tool_text(fmt::format("Resolved person via {} provider:\n\n{}", provider.name(),
                                 person.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace vellomar::mcp::tools
