/*
 * Decides whether a tool call's arguments may leave and rewrites the strings of tool results, by
 * adapting the redaction manager to the McpRedactionLayer interface. try_init reads the
 * configuration, opens the manager and binds it to one agent and session; both layer methods then
 * pass those two names to the manager. Arguments go through decide_tool_args before the call,
 * results through redact_tool_result after it. The free functions need no layer: they search or
 * walk a JSON tree and build the JSON-RPC error for a denied call.
 */
#include "mcp/redact.hpp"
#include "core/env.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "redaction/manager.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vellomar::mcp {

namespace {

constexpr std::string_view REDACT_TARGET = "vellomar_mcp::redact";

// A variable that is set but blank counts as unset. Trimming serves only that test, so surrounding
// spaces in a usable value are kept.
std::string env_or(const char* name, std::string_view fallback) {
    auto v = core::env::text(name);
    if (v && !core::utf8::trim(*v).empty()) return std::move(*v);
    return std::string(fallback);
}

}  // namespace

bool args_contain_tokens(const nlohmann::json& value) {
    // The marker counts anywhere in the string, so "id=<REDACT:" matches as well as a string that
    // starts with it.
    if (value.is_string()) return value.get_ref<const std::string&>().find(TOKEN_MARKER) != std::string::npos;
    if (value.is_array() || value.is_object())
        for (const auto& item : value)
            if (args_contain_tokens(item)) return true;
    return false;
}

// The action receives a reference into the tree, so assigning to it edits the document in place.
// Numbers, booleans and null are passed over.
void walk_strings(nlohmann::json& value, const std::function<void(std::string&)>& action) {
    if (value.is_string()) {
        action(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) walk_strings(item, action);
    }
}

// A null `id` pointer yields a JSON null id. Tool "x", reason "r" and 2 tokens give the message
// "egress denied for 'x': r (tokens_seen=2)".
nlohmann::json egress_deny_response(const nlohmann::json* id, std::string_view tool, std::string_view reason,
                                    std::uint64_t tokens_seen) {
    nlohmann::json error = {
        {"code", EGRESS_DENY_CODE},
        {"data", {{"kind", "redaction_egress_deny"}, {"tokens_seen", tokens_seen}, {"tool", tool}}},
        {"message", fmt::format("egress denied for '{}': {} (tokens_seen={})", tool, reason, tokens_seen)}};
    return {{"error", std::move(error)}, {"id", id ? *id : nlohmann::json(nullptr)}, {"jsonrpc", "2.0"}};
}

namespace {

class ManagerLayer final : public McpRedactionLayer {
public:
    ManagerLayer(std::shared_ptr<redaction::RedactionManager> manager, std::string agent, std::string session)
        : manager_(std::move(manager)), agent_(std::move(agent)), session_(std::move(session)) {}

    // A manager fault denies: arguments that carry tokens never leave unchecked.
    EgressDecision decide_tool_args(std::string_view tool, nlohmann::json& args) override {
        auto decided = manager_->decide_tool_call(tool, args, agent_, session_);
        if (!decided) {
            auto text = decided.error().to_string();
            log::emit(log::Level::Error, REDACT_TARGET, "decide_tool_args failed; denying", {{"error", text}});
            // Zero here means that no count was obtained, not that the arguments held no tokens.
            return {EgressDecision::Kind::Deny, fmt::format("redaction error: {}", text), 0};
        }
        switch (decided->kind) {
            // The manager was handed `args` itself, so there is nothing to copy back for Replace.
            case redaction::EgressDecision::Kind::Restore: return {EgressDecision::Kind::Replace, {}, 0};
            case redaction::EgressDecision::Kind::Passthrough: return {EgressDecision::Kind::Keep, {}, 0};
            // Leaves the switch for the return below, which makes denial the outcome for anything
            // but Restore and Passthrough.
            case redaction::EgressDecision::Kind::Deny: break;
        }
        return {EgressDecision::Kind::Deny, decided->reason, decided->tokens_seen};
    }

    void redact_tool_result(std::string_view tool, nlohmann::json& result) override {
        const auto source = redaction::RedactSource::tool_result(std::string(tool));
        walk_strings(result, [&](std::string& text) {
            if (text.empty()) return;
            auto pipeline = manager_->pipeline(agent_, session_);
            if (!pipeline) {
                log::emit(log::Level::Warn, REDACT_TARGET, "redact_tool_result: pipeline build failed; passthrough",
                          {{"error", pipeline.error().to_string()}, {"agent", agent_}});
                return;
            }
            auto redacted = pipeline->redact(text, source);
            if (!redacted) {
                log::emit(log::Level::Error, REDACT_TARGET, "redact_tool_result: redact failed; emitting placeholder",
                          {{"error", redacted.error().to_string()}, {"agent", agent_}});
                // Only this string is lost: the walk goes on with the remaining ones.
                text = REDACTION_PLACEHOLDER;
                return;
            }
            // A string in which no token was made keeps its original text.
            if (!redacted->tokens.empty()) text = std::move(redacted->text);
        });
    }

private:
    std::shared_ptr<redaction::RedactionManager> manager_;
    std::string agent_;
    std::string session_;
};

}  // namespace

std::expected<std::unique_ptr<McpRedactionLayer>, std::string> McpRedactionLayer::try_init(
    const std::filesystem::path& home, const core::tree::Node& config_toml, std::string_view fallback_agent) {
    auto config = redaction::read_config(config_toml);
    // An unreadable configuration is an error only if it asks for redaction; otherwise the next
    // check treats it as switched off.
    if (!config && redaction::asks_for_redaction(config_toml))
        return std::unexpected(redaction::RedactionError::config(config.error()).to_string());
    // This null pointer is a success value, so a caller must test the pointer as well as the
    // expected.
    if (!config || !config->enabled) return nullptr;
    auto manager = redaction::RedactionManager::open(std::move(*config),
                                                             redaction::ManagerPaths::under_home(home));
    if (!manager) return std::unexpected(manager.error().to_string());
    // The environment is read once, so agent and session stay fixed for the layer's lifetime.
    return std::make_unique<ManagerLayer>(std::move(*manager), env_or("VELLOMAR_AGENT_ID", fallback_agent),
                                          env_or("VELLOMAR_SESSION_ID", "mcp-session"));
}

}  // namespace vellomar::mcp
