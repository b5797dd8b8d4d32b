#include "memory/wiki/wiki_store.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <set>

namespace vellomar::memory::wiki {

namespace {

using json = nlohmann::json;

std::string type_name(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number()) return fmt::format("number {}", v.dump());
    if (v.is_string()) return fmt::format("string {}", v.dump());
    if (v.is_array()) return "sequence";
    return "map";
}

std::expected<std::string, std::string> string_field(const json& v, std::string_view expected) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
    return v.get<std::string>();
}

std::expected<WikiProposal, std::string> read_proposal(const json& v) {
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct WikiProposal", type_name(v)));
    WikiProposal p;
    for (const auto* key : {"page_path", "action", "rationale", "related_pages"})
        if (!v.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    auto path = string_field(v["page_path"], "a string");
    if (!path) return std::unexpected(path.error());
    p.page_path = std::move(*path);
    auto action = string_field(v["action"], "a string");
    if (!action) return std::unexpected(action.error());
    if (*action == "create") p.action = WikiAction::Create;
    else if (*action == "update") p.action = WikiAction::Update;
    else if (*action == "delete") p.action = WikiAction::Delete;
    else return std::unexpected(fmt::format("unknown variant `{}`, expected one of `create`, `update`, `delete`", *action));
    if (auto it = v.find("content"); it != v.end() && !it->is_null()) {
        auto content = string_field(*it, "a string");
        if (!content) return std::unexpected(content.error());
        p.content = std::move(*content);
    }
    auto rationale = string_field(v["rationale"], "a string");
    if (!rationale) return std::unexpected(rationale.error());
    p.rationale = std::move(*rationale);
    const auto& related = v["related_pages"];
    if (!related.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_name(related)));
    for (const auto& r : related) {
        auto s = string_field(r, "a string");
        if (!s) return std::unexpected(s.error());
        p.related_pages.push_back(std::move(*s));
    }
    if (auto it = v.find("target"); it != v.end()) {
        auto target = string_field(*it, "a string");
        if (!target) return std::unexpected(target.error());
        if (*target == "agent") p.target = WikiTarget::Agent;
        else if (*target == "shared") p.target = WikiTarget::Shared;
        else if (*target == "both") p.target = WikiTarget::Both;
        else return std::unexpected(fmt::format("unknown variant `{}`, expected one of `agent`, `shared`, `both`", *target));
    }
    return p;
}

}  // namespace

std::expected<std::vector<WikiProposal>, std::string> parse_wiki_proposals(std::string_view text) {
    // nlohmann keeps the last of two equal keys; a proposal naming a field twice is refused.
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> duplicate;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        else if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        else if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
            duplicate = parsed.get<std::string>();
        return true;
    };
    json doc = json::parse(text.begin(), text.end(), watch, false);
    if (doc.is_discarded()) return std::unexpected("invalid JSON");
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    if (!doc.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_name(doc)));
    std::vector<WikiProposal> out;
    for (const auto& item : doc) {
        auto p = read_proposal(item);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace vellomar::memory::wiki
