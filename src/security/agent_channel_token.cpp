/*
 * Looks up a channel's bot token in an agent's agent.toml, either for that agent alone or by
 * climbing the reports_to chain until some agent has one. Both entry points check an id before
 * read_agent_table turns it into a path, and both leave the choice between sealed and plain token
 * to decrypt_config_field through channel_token. Nothing is cached: each lookup reads and parses
 * the files again.
 */
#include "security/agent_channel_token.hpp"

#include "core/agent_config/toml_tree.hpp"
#include "core/agent_id.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "security/config_crypto.hpp"

#include <set>

namespace vellomar::security {

namespace {

constexpr std::string_view AGENT_CHANNEL_TOKEN_TARGET = "vellomar_security::agent_channel_token";
constexpr int MAX_HOPS = 8;

// agent.toml is read key by key on purpose, not as the typed agent definition: a token lookup
// must not fail because some unrelated section of the file does not match it.
std::optional<core::tree::Node> read_agent_table(const std::filesystem::path& home, std::string_view agent_id) {
    auto text = core::read_file(home / "agents" / std::string(agent_id) / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text) return std::nullopt;
    auto table = core::toml_tree::parse(*text);
    // The raw text can hold a plain bot_token, so it is wiped before the parse result is checked,
    // which covers the failure path too.
    wipe(*text);
    if (!table) return std::nullopt;
    return std::move(*table);
}

// [channels.<channel>] bot_token_enc / bot_token, the way config.toml seals a field.
std::optional<std::string> channel_token(const core::tree::Node& table, std::string_view channel,
                                         const std::filesystem::path& home) {
    const auto* channels = core::record::find(table, "channels");
    if (channels == nullptr) return std::nullopt;
    return decrypt_config_field(*channels, channel, "bot_token", home);
}

// Takes the agent the lookup began with as well as the bad id, since in a chain they can differ.
// The {:?} format quotes and escapes both, so control characters in an id cannot break up the log
// line.
void warn_invalid_id(std::string_view start, std::string_view id) {
    log::emit(log::Level::Warn, AGENT_CHANNEL_TOKEN_TARGET, "Invalid agent id while resolving channel token",
              {{"agent", fmt::format("{:?}", start)}, {"invalid", fmt::format("{:?}", id)}});
}

}  // namespace

std::optional<std::string> read_agent_channel_token(const std::filesystem::path& home, std::string_view agent_id,
                                                    std::string_view channel) {
    if (!core::is_valid_agent_id(agent_id)) {
        warn_invalid_id(agent_id, agent_id);
        return std::nullopt;
    }
    auto table = read_agent_table(home, agent_id);
    if (!table) return std::nullopt;
    return channel_token(*table, channel, home);
}

std::optional<std::string> resolve_agent_channel_token_via_reports_to(const std::filesystem::path& home,
                                                                      std::string_view agent_id,
                                                                      std::string_view channel) {
    // Holds the ids already tried. With a reporting to b and b to a, the third pass finds a here
    // and stops before reading its file again.
    std::set<std::string, std::less<>> visited;
    std::string current(agent_id);
    for (int hop = 0; hop < MAX_HOPS; ++hop) {
        if (visited.contains(current)) {
            log::emit(log::Level::Warn, AGENT_CHANNEL_TOKEN_TARGET, "reports_to cycle detected while resolving channel token",
                      {{"agent", std::string(agent_id)}, {"looped_at", current}});
            return std::nullopt;
        }
        // The id comes from a file anyone with write access to one agent can edit: check it
        // before it becomes a path.
        if (!core::is_valid_agent_id(current)) {
            warn_invalid_id(agent_id, current);
            return std::nullopt;
        }
        visited.insert(current);
        auto table = read_agent_table(home, current);
        // An unreadable file ends the climb, even for a superior: without its table the next
        // reports_to is unknown.
        if (!table) return std::nullopt;
        // Tested before reports_to is read, so the nearest agent with a token wins.
        if (auto token = channel_token(*table, channel, home)) return token;
        const auto* boss = core::record::find_text(*table, {"agent", "reports_to"});
        if (boss == nullptr || boss->empty()) return std::nullopt;
        // Copies the id, because boss points into the table, which is destroyed at the end of this
        // pass.
        current = *boss;
    }
    // Reached only when the eighth agent has no token but still names a superior; that ninth id is
    // never checked or opened.
    log::emit(log::Level::Warn, AGENT_CHANNEL_TOKEN_TARGET, "reports_to chain exceeded max hops while resolving channel token",
              {{"agent", std::string(agent_id)}, {"hops", std::to_string(MAX_HOPS)}});
    return std::nullopt;
}

}  // namespace vellomar::security
