/*
 * Scans a reply with a table of regular expressions and reports the claimed actions that the
 * tool-call log does not back. The table is compiled once; extract_action_claims runs it over the
 * text and yields claims without duplicates, and detect_hallucinations compares them with the
 * agent's logged calls. A claim is settled by a single record that has the tool name given by
 * expected_tool, a true success flag and, if the claim names an agent, that name in its parameter
 * summary. Apart from the compiled table, no state outlives a call.
 */
#include "security/action_claim_verifier.hpp"

#include "core/regex.hpp"
#include "security/audit.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <set>
#include <utility>

namespace vellomar::security {

namespace {

struct ClaimPattern {
    core::Regex pattern;
    ClaimKind kind;
};

// Has no capture group of its own, so the parentheses around the placeholder stay group 1, which
// extract_action_claims reads as the target.
constexpr std::string_view AGENT_NAME = "[a-z][a-z0-9-]{0,63}";

struct PatternText {
    ClaimKind kind;
    std::string_view text;
};

// `{}` stands for the agent-name fragment. Patterns without `(?i)` are case-sensitive, so
// their names are lower-case only.
constexpr PatternText CLAIM_PATTERN_TEXTS[] = {
    {ClaimKind::CreateAgent,
     R"((?:已建立|建立完成|成功建立|已創建|創建完成|成功創建)\s*(?:了\s*)?(?:agent|Agent|代理)\s*「({})」)"},
    {ClaimKind::CreateAgent,
     R"((?:已建立|建立完成|成功建立|已創建|創建完成|成功創建)\s*(?:了\s*)?(?:agent|Agent|代理)\s+({}))"},
    {ClaimKind::CreateAgent, R"(「({})」\s*(?:已建立|建立完成|建立成功|已創建|創建成功))"},
    {ClaimKind::CreateAgent, R"((?i)(?:created|set up|established)\s+(?:agent\s+)?["']?({})["']?\s*(?:successfully)?)"},
    {ClaimKind::CreateAgent, R"((?i)Agent\s+["']?({})["']?\s*(?:\([^)]+\)\s*)?created\s+successfully)"},
    {ClaimKind::RemoveAgent, R"((?:已刪除|刪除完成|成功刪除|已移除|移除完成)\s*(?:了\s*)?(?:agent|Agent|代理)\s*「({})」)"},
    {ClaimKind::RemoveAgent, R"((?:已刪除|刪除完成|成功刪除|已移除|移除完成)\s*(?:了\s*)?(?:agent|Agent|代理)\s+({}))"},
    {ClaimKind::RemoveAgent, R"((?i)(?:deleted|removed)\s+(?:agent\s+)?["']?({})["']?)"},
    {ClaimKind::UpdateSoul, R"((?:已更新|更新完成|成功更新|已修改)\s*(?:了\s*)?({})\s*(?:的\s*)?(?:SOUL\.md|靈魂|人格))"},
    {ClaimKind::UpdateSoul, R"((?:已更新|更新完成|成功更新|已修改)\s*(?:了\s*)?(?:SOUL\.md|靈魂|人格))"},
    {ClaimKind::UpdateSoul, R"((?i)(?:updated|modified)\s+SOUL\.md)"},
    {ClaimKind::SendToAgent, R"((?:已發送|已傳送)\s*(?:訊息|消息)\s*(?:給|到)\s*「({})」)"},
    {ClaimKind::SendToAgent, R"((?:已發送|已傳送)\s*(?:訊息|消息)\s*(?:給|到)\s*({}))"},
    {ClaimKind::SendToAgent, R"((?i)(?:sent|forwarded)\s+(?:message\s+)?to\s+(?:agent\s+)?["']?({})["']?)"},
    {ClaimKind::SpawnAgent, R"((?:已派遣|已指派|已委派)\s*(?:任務\s*)?(?:給\s*)?「({})」)"},
    {ClaimKind::SpawnAgent, R"((?:已派遣|已指派|已委派)\s*(?:任務\s*)?(?:給\s*)?({}))"},
    {ClaimKind::SpawnAgent, R"((?i)(?:spawned|delegated)\s+(?:task\s+)?(?:to\s+)?(?:agent\s+)?["']?({})["']?)"},
};

// Compiled on the first call and shared afterwards; initialisation of a local static is guarded,
// so concurrent first callers wait for one build. Table order is kept, because it sets the order
// of the claims and which ones the cap cuts off.
const std::vector<ClaimPattern>& claim_patterns() {
    static const std::vector<ClaimPattern> patterns = [] {
        std::vector<ClaimPattern> out;
        for (const auto& p : CLAIM_PATTERN_TEXTS) {
            std::string text(p.text);
            // Only an adjacent pair of braces is replaced, so ({}) becomes ([a-z][a-z0-9-]{0,63}).
            // A text without the placeholder is compiled as it stands and gives claims with an
            // empty target.
            if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, AGENT_NAME);
            if (auto re = core::Regex::compile(text)) out.push_back({std::move(*re), p.kind});
        }
        return out;
    }();
    return patterns;
}

// Presence and type are checked before a field is read, so a malformed record counts as no backing
// instead of throwing.
bool backs(const nlohmann::json& record, const ActionClaim& claim) {
    auto tool = record.find("tool_name");
    auto success = record.find("success");
    if (tool == record.end() || !tool->is_string() || tool->get_ref<const std::string&>() != expected_tool(claim.kind))
        return false;
    if (success == record.end() || !success->is_boolean() || !success->get<bool>()) return false;
    // With no agent named, a successful call of the right tool is enough.
    if (claim.target.empty()) return true;
    auto summary = record.find("params_summary");
    return summary != record.end() && summary->is_string() &&
           summary->get_ref<const std::string&>().find(claim.target) != std::string::npos;
}

}  // namespace

std::string_view expected_tool(ClaimKind kind) {
    switch (kind) {
        case ClaimKind::CreateAgent: return "create_agent";
        case ClaimKind::RemoveAgent: return "agent_remove";
        case ClaimKind::UpdateSoul: return "agent_update_soul";
        case ClaimKind::SendToAgent: return "send_to_agent";
        case ClaimKind::SpawnAgent: return "spawn_agent";
    }
    return "";
}

std::vector<ActionClaim> extract_action_claims(std::string_view text) {
    std::vector<ActionClaim> claims;
    // Shared by all patterns, so a claim found by two of them is kept once. In "Created agent foo.
    // Created agent foo." the first match covers offsets 0 to 17 and the search resumes at 17; the
    // second match gives the same kind and "foo" and is dropped.
    std::set<std::pair<ClaimKind, std::string>> seen;
    for (const auto& [pattern, kind] : claim_patterns()) {
        std::size_t from = 0;
        while (from <= text.size()) {
            auto groups = pattern.captures(text, from);
            if (!groups || groups->empty() || !(*groups)[0]) break;
            const auto whole = *(*groups)[0];
            std::string target;
            if (groups->size() > 1 && (*groups)[1]) target = std::string(text.substr((*groups)[1]->begin, (*groups)[1]->size()));
            // None of these patterns matches the empty text, but never loop on one that could.
            from = whole.end > whole.begin ? whole.end : whole.end + 1;
            if (!seen.emplace(kind, target).second) continue;
            claims.push_back({std::move(target), std::string(text.substr(whole.begin, whole.size())), kind});
            // Tested after each addition, so duplicates do not use up the cap and the remaining
            // patterns are not run once it is reached.
            if (claims.size() >= MAX_CLAIMS) return claims;
        }
    }
    return claims;
}

std::vector<Hallucinated> detect_hallucinations(const std::filesystem::path& home, std::string_view agent_id,
                                                std::string_view text, std::string_view since) {
    auto claims = extract_action_claims(text);
    if (claims.empty()) return {};
    // Read once for all claims; records are not used up, so one call can back several claims.
    const auto records = security::read_tool_calls_since(home, agent_id, since);
    std::vector<Hallucinated> out;
    for (auto& claim : claims) {
        bool backed = false;
        for (const auto& r : records) {
            if (backs(r, claim)) {
                backed = true;
                break;
            }
        }
        if (backed) continue;
        auto suffix = claim.target.empty() ? std::string() : fmt::format(" for target '{}'", claim.target);
        // Must be built before the claim is moved into the result below, since it reads the
        // claim's text, kind and target.
        auto explanation = fmt::format("Agent claimed '{}' but no successful '{}' tool call found{}", claim.matched_text,
                                       expected_tool(claim.kind), suffix);
        out.push_back({std::move(claim), std::move(explanation)});
    }
    return out;
}

}  // namespace vellomar::security
