#include "mcp/tools/channel_settings.hpp"

#include "core/agent_config/agent_config.hpp"
#include "core/agent_id.hpp"
#include "core/chat_services.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "mcp/context.hpp"
#include "stores/channel_settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace vellomar::mcp::tools {

namespace {

using stores::ChannelSettingsManager;

constexpr std::string_view SETTING_KEYS[] = {"mention_only",   "auto_thread",   "allowed_channels",
                                             "agent_override", "response_mode", "thread_archive_minutes"};
// Who a bot serves and which agent answers: a write needs the main agent.
constexpr std::string_view MAIN_ONLY_KEYS[] = {"allowed_channels", "agent_override"};
constexpr std::size_t SCOPE_ID_MAX = 64;

bool listed(std::span<const std::string_view> list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
}

std::optional<std::string> validate_scope_id(std::string_view scope) {
    if (scope.size() > SCOPE_ID_MAX) return "scope_id too long (max 64 chars)";
    const bool plain = std::ranges::all_of(scope, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!plain) return "scope_id contains invalid characters";
    return std::nullopt;
}

// Accepts exactly a JSON array of strings, read as events so no nesting is ever built.
class StringArraySax : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t&) override { return depth_ == 1; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return false; }
    bool key(string_t&) override { return false; }
    bool end_object() override { return false; }
    bool start_array(std::size_t) override { return depth_++ == 0; }
    bool end_array() override { return --depth_ == 0; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    int depth_ = 0;
};

bool is_string_array(std::string_view text) {
    StringArraySax sax;
    return nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true, false);
}

std::optional<std::string> validate_value(std::string_view key, std::string_view value) {
    if (key == "mention_only" || key == "auto_thread") {
        if (value != "true" && value != "false") return fmt::format("{} must be 'true' or 'false'", key);
    } else if (key == "response_mode") {
        if (value != "embed" && value != "plain" && value != "auto")
            return "response_mode must be 'embed', 'plain', or 'auto'";
    } else if (key == "allowed_channels") {
        if (!is_string_array(value)) return R"(allowed_channels must be a JSON array of strings, e.g. ["ch1","ch2"])";
    } else if (key == "thread_archive_minutes") {
        if (value != "60" && value != "1440" && value != "4320" && value != "10080")
            return "thread_archive_minutes must be 60, 1440, 4320, or 10080";
    }
    return std::nullopt;
}

// Whether the server's agent is the main agent, by its parsed agent.toml; a file that cannot be
// read or parsed says no.
bool server_agent_is_main(const ToolContext& ctx) {
    const auto& id = ctx.default_agent();
    if (!core::is_valid_agent_id(id)) return false;
    auto path = core::checked_join(ctx.home() / "agents", id);
    if (!path) return false;
    auto text = core::read_bytes(*path / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text) return false;
    auto config = core::AgentConfig::parse(*text);
    return config && config->agent.role == core::AgentRole::Main;
}

std::expected<std::shared_ptr<ChannelSettingsManager>, ToolResult> open_settings_store(const ToolContext& ctx) {
    auto store = ChannelSettingsManager::from_session_db(ctx.home() / "sessions.db");
    if (!store) return std::unexpected(tool_error(fmt::format("Failed to open settings DB: {}", store.error())));
    return std::move(*store);
}

ToolResult invalid_channel(std::string_view channel) { return tool_error(fmt::format("Invalid channel type: {}", channel)); }
ToolResult invalid_scope(std::string_view why) { return tool_error(fmt::format("Invalid scope_id: {}", why)); }

// The named arguments as texts (an empty one counts as given), or the first one missing.
template <std::size_t N>
std::expected<std::array<std::string_view, N>, ToolResult> required_texts(const ToolArgs& args,
                                                                          const std::array<std::string_view, N>& names) {
    std::array<std::string_view, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto text = args.text(names[i]);
        if (!text) return std::unexpected(tool_error(fmt::format("Missing required parameter: {}", names[i])));
        out[i] = *text;
    }
    return out;
}

std::string valid_keys_text() {
    std::string out;
    for (auto key : SETTING_KEYS) out.append(out.empty() ? "" : ", ").append(key);
    return out;
}

}  // namespace

ToolResult channel_config(ToolContext& ctx, const ToolArgs& args) {
    auto given = required_texts<3>(args, {"channel", "scope_id", "key"});
    if (!given) return std::move(given.error());
    const auto [channel, scope, key] = *given;
    if (!core::chat_service(channel, core::FOR_CHANNEL_SETTINGS)) return invalid_channel(channel);
    if (!listed(SETTING_KEYS, key)) return tool_error(fmt::format("Invalid key: {}. Valid keys: {}", key, valid_keys_text()));
    if (auto why = validate_scope_id(scope)) return invalid_scope(*why);

    const auto value = args.text("value");
    if (value && listed(MAIN_ONLY_KEYS, key) && !server_agent_is_main(ctx))
        return tool_error(fmt::format("Error: permission denied: agent '{}' may not change {} (only the main agent may)",
                                      ctx.default_agent(), key));
    auto store = open_settings_store(ctx);
    if (!store) return std::move(store.error());
    auto& rt = ctx.mcp.runtime();

    if (value) {
        if (auto why = validate_value(key, *value)) return tool_error(fmt::format("Invalid value: {}", *why));
        auto stored = rt.block_on((*store)->set(channel, scope, key, *value));
        if (!stored) return tool_error(fmt::format("Failed to set: {}", stored.error()));
        return tool_text(fmt::format("Set {}/{}/{} = {}", channel, scope, key, *value));
    }
    auto found = rt.block_on((*store)->get(channel, scope, key));
    if (!found && scope != "global") found = rt.block_on((*store)->get(channel, "global", key));
    return tool_text(fmt::format("{}/{}/{} = {}", channel, scope, key, found.value_or("(not set)")));
}

ToolResult channel_config_list(ToolContext& ctx, const ToolArgs& args) {
    auto given = required_texts<2>(args, {"channel", "scope_id"});
    if (!given) return std::move(given.error());
    const auto [channel, scope] = *given;
    if (!core::chat_service(channel, core::FOR_CHANNEL_SETTINGS)) return invalid_channel(channel);
    if (auto why = validate_scope_id(scope)) return invalid_scope(*why);
    auto store = open_settings_store(ctx);
    if (!store) return std::move(store.error());

    auto pairs = ctx.mcp.runtime().block_on((*store)->get_all(channel, scope));
    if (pairs.empty()) return tool_text(fmt::format("No settings configured for {}/{}. Using defaults.", channel, scope));
    std::ranges::sort(pairs);
    std::string lines;
    for (const auto& [key, value] : pairs) lines += fmt::format("{}{} = {}", lines.empty() ? "" : "\n", key, value);
    return tool_text(fmt::format("Settings for {}/{}:\n{}", channel, scope, lines));
}

}  // namespace vellomar::mcp::tools
