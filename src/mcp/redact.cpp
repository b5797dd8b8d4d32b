#include "mcp/redact.hpp"

#include "core/record_io.hpp"
#include "mcp/config_file.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

namespace vellomar::mcp {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The length of a key match starting at `at` (which holds "vlm_"), or 0. [a-z]+ cannot take the
// underscore, so its greedy run is the only one the pattern could use.
std::size_t key_match(std::string_view text, std::size_t at) {
    std::size_t i = at + 4;
    std::size_t word = i;
    while (i < text.size() && is_lower(text[i])) ++i;
    if (i == word || i >= text.size() || text[i] != '_') return 0;
    ++i;
    if (text.size() - i < 32) return 0;
    for (std::size_t k = 0; k < 32; ++k)
        if (!is_hex(text[i + k])) return 0;
    return i + 32 - at;
}

std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}
McpRedactionLayer::Factory& factory() {
    static McpRedactionLayer::Factory f;
    return f;
}

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v && core::is_valid_utf8(v) && !core::utf8::trim(v).empty()) return v;
    return std::string(fallback);
}

}  // namespace

std::string mask_api_keys(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find("vlm_"); at != std::string_view::npos; at = text.find("vlm_", at + 1)) {
        std::size_t len = key_match(text, at);
        if (len == 0) continue;
        auto hex = text.substr(at + len - 32, 32);
        out.append(text.substr(done, at - done));
        out += fmt::format("vlm_***_{}...{}", hex.substr(0, 4), hex.substr(28));
        done = at + len;
        at = done - 1;
    }
    if (done == 0) return std::string(text);
    out.append(text.substr(done));
    return out;
}

bool args_contain_tokens(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().find(TOKEN_MARKER) != std::string::npos;
    if (value.is_array() || value.is_object())
        for (const auto& item : value)
            if (args_contain_tokens(item)) return true;
    return false;
}

void walk_strings(nlohmann::json& value, const std::function<void(std::string&)>& action) {
    if (value.is_string()) {
        action(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) walk_strings(item, action);
    }
}

nlohmann::json egress_deny_response(const nlohmann::json* id, std::string_view tool, std::string_view reason,
                                    std::uint64_t tokens_seen) {
    nlohmann::json error = {
        {"code", EGRESS_DENY_CODE},
        {"data", {{"kind", "redaction_egress_deny"}, {"tokens_seen", tokens_seen}, {"tool", tool}}},
        {"message", fmt::format("egress denied for '{}': {} (tokens_seen={})", tool, reason, tokens_seen)}};
    return {{"error", std::move(error)}, {"id", id ? *id : nlohmann::json(nullptr)}, {"jsonrpc", "2.0"}};
}

void McpRedactionLayer::set_factory(Factory f) {
    std::lock_guard lock(factory_mutex());
    factory() = std::move(f);
}

std::expected<std::unique_ptr<McpRedactionLayer>, std::string> McpRedactionLayer::try_init(
    const std::filesystem::path& home, std::string_view fallback_agent) {
    auto doc = read_config(home);
    if (!doc) return nullptr;
    const core::tree::Node* enabled = core::record::find(*doc, {"redaction", "enabled"});
    if (!enabled || enabled->kind != core::tree::Node::Kind::Boolean || !enabled->boolean) return nullptr;
    Factory make;
    {
        std::lock_guard lock(factory_mutex());
        make = factory();
    }
    if (!make) return std::unexpected(std::string("redaction pipeline not linked into this build"));
    return make(home, env_or("VELLOMAR_AGENT_ID", fallback_agent), env_or("VELLOMAR_SESSION_ID", "mcp-session"));
}

}  // namespace vellomar::mcp
