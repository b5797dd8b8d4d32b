// An agent's wiki for the dashboard: its pages, one page's text, search, the lint report and
// counts. The wiki is <home>/agents/<id>/wiki reached through the checked join, so a link that
// leads out of the home reads as no wiki; nothing here writes a file.
#include "core/fs.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/knowledge.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/wiki_deps.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <fmt/core.h>

namespace vellomar::gateway::handlers::wiki {

struct AgentParams {
    std::string agent_id;
};

struct ReadParams {
    std::string agent_id;
    std::string page_path;
};

struct SearchParams {
    std::string agent_id;
    std::string query;
    std::uint64_t limit = handlers::SEARCH_LIMIT_DEFAULT;
    std::string conversation_id;
};

}  // namespace vellomar::gateway::handlers::wiki

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::wiki::AgentParams> {
    using P = gateway::handlers::wiki::AgentParams;
    static constexpr std::string_view name = "AgentParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id")};
};

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::wiki::ReadParams> {
    using P = gateway::handlers::wiki::ReadParams;
    static constexpr std::string_view name = "ReadParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::param::Text, &P::page_path>("page_path")};
};

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::wiki::SearchParams> {
    using P = gateway::handlers::wiki::SearchParams;
    static constexpr std::string_view name = "SearchParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::param::Text, &P::query>("query"),
                                           opt<gateway::handlers::param::Count, &P::limit>("limit"),
                                           opt<gateway::handlers::param::Text, &P::conversation_id>("conversation_id")};
};

namespace vellomar::gateway::handlers {

namespace wiki {

using nlohmann::json;
namespace fs = std::filesystem;
using memory::wiki::WikiStore;

// The agent's wiki directory when it is there and lies inside the home; nothing otherwise.
std::optional<fs::path> present_wiki(const std::filesystem::path& home, const std::string& agent_id) {
    auto dir = core::checked_join(home / "agents", agent_id + "/wiki");
    if (!dir) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(fs::status(*dir, ec))) return std::nullopt;
    return *dir;
}

// The agent id of params: the method's missing text, then the format rule.
std::expected<std::string, Reply> agent_of(MethodCall& call) {
    auto p = call.params.read<AgentParams>();
    if (!p) return std::unexpected(std::move(p.error()));
    if (p->agent_id.empty()) return std::unexpected(Reply::error(missing_param("agent_id")));
    if (!is_valid_agent_id(p->agent_id)) return std::unexpected(Reply::error(std::string(INVALID_AGENT_ID_FORMAT)));
    return std::move(p->agent_id);
}

Reply pages(MethodCall& call) {
    auto id = agent_of(call);
    if (!id) return std::move(id.error());
    auto dir = present_wiki(call.home, *id);
    if (!dir) return Reply::ok(json{{"exists", false}, {"pages", json::array()}});
    const WikiStore store(*dir);
    auto listed = handlers::page_objects(store);
    if (!listed) return Reply::error(fmt::format("Failed to list wiki pages: {}", listed.error()));
    const auto view = ConversationView::of(call);
    if (!view.sees_all()) {
        json shown = json::array();
        for (auto& page : *listed)
            if (may_see_page(view, store, page.value("path", ""))) shown.push_back(std::move(page));
        *listed = std::move(shown);
    }
    return Reply::ok(json{{"exists", true}, {"pages", std::move(*listed)}});
}

Reply read(MethodCall& call) {
    auto p = call.params.read<ReadParams>();
    if (!p) return std::move(p.error());
    if (p->agent_id.empty() || p->page_path.empty()) return Reply::error("Missing 'agent_id' or 'page_path' parameter");
    if (!is_valid_agent_id(p->agent_id)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    // The store refuses traversal and any file that resolves outside the wiki; a wiki that is
    // not there (or lies outside the home) is a read failure like a missing page.
    // A home without agents yet has nothing to resolve: the store then refuses or misses the page
    // on its own. Only a wiki that leads out of the home is refused here.
    auto dir = core::checked_join(call.home / "agents", p->agent_id + "/wiki");
    if (!dir && dir.error() != core::JoinError::Unresolvable)
        return Reply::error(fmt::format("Failed to read page: memory error: read {}: {}", p->page_path, core::to_string(dir.error())));
    const WikiStore store(dir ? *dir : call.home / "agents" / p->agent_id / "wiki");
    // Another person's conversation reads as a page that is not there.
    if (!may_see_page(ConversationView::of(call), store, p->page_path))
        return Reply::error(fmt::format("Failed to read page: memory error: read {}: No such file or directory", p->page_path));
    auto text = store.read_raw(p->page_path);
    if (!text) return Reply::error(fmt::format("Failed to read page: {}", text.error().to_string()));
    return Reply::ok(json{{"content", std::move(*text)}, {"path", p->page_path}});
}

Reply search(MethodCall& call) {
    auto p = call.params.read<SearchParams>();
    if (!p) return std::move(p.error());
    if (p->agent_id.empty() || p->query.empty()) return Reply::error("Missing 'agent_id' or 'query' parameter");
    if (!is_valid_agent_id(p->agent_id)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    if (!p->conversation_id.empty())
        if (auto refused = handlers::citation_refusal(call, p->agent_id)) return Reply::error(std::move(*refused));
    auto dir = present_wiki(call.home, p->agent_id);
    if (!dir) return Reply::ok(json{{"hits", json::array()}});
    const auto store = WikiStore(*dir).with_trust(trust_of(call));
    const auto view = ConversationView::of(call);
    if (view.sees_all())
        return Reply::ok(json{{"hits", handlers::search_hits(store, p->query, p->limit, p->agent_id, p->conversation_id, call.records.get<WikiDeps>().citations)}});
    // Hits in other people's conversations are left out before the limit is applied; a search
    // that records citations looks no further than its limit, so it cites only what it could show.
    const auto looked = p->conversation_id.empty() ? SEARCH_LIMIT_CAP : p->limit;
    auto hits = handlers::search_hits(store, p->query, looked, p->agent_id, p->conversation_id, call.records.get<WikiDeps>().citations);
    json shown = json::array();
    for (auto& hit : hits)
        if (shown.size() < std::min(p->limit, SEARCH_LIMIT_CAP) && may_see_page(view, store, hit.value("path", ""))) shown.push_back(std::move(hit));
    return Reply::ok(json{{"hits", std::move(shown)}});
}

Reply lint(MethodCall& call) {
    auto id = agent_of(call);
    if (!id) return std::move(id.error());
    auto dir = present_wiki(call.home, *id);
    if (!dir) return Reply::ok(json{{"healthy", true}, {"total_pages", 0}});
    auto report = WikiStore(*dir).lint();
    if (!report) return Reply::error(fmt::format("Wiki lint failed: {}", report.error().to_string()));
    json broken = json::array();
    for (const auto& [from, to] : report->broken_links) broken.push_back(json::array({from, to}));
    const bool healthy = report->orphan_pages.empty() && report->broken_links.empty();
    return Reply::ok(json{{"broken_links", std::move(broken)},
                          {"healthy", healthy},
                          {"index_entries", report->index_entries},
                          {"orphan_pages", report->orphan_pages},
                          {"stale_pages", report->stale_pages},
                          {"total_pages", report->total_pages}});
}

Reply stats(MethodCall& call) {
    auto id = agent_of(call);
    if (!id) return std::move(id.error());
    auto dir = present_wiki(call.home, *id);
    if (!dir) return Reply::ok(json{{"exists", false}, {"total_pages", 0}});
    auto counted = handlers::stats(WikiStore(*dir), false);
    if (!counted) return Reply::error(fmt::format("Failed to list pages: {}", counted.error()));
    return Reply::ok(std::move(*counted));
}

// An agent's wiki is read only by those who may see the agent.
constexpr Gate VIEWER = Gate::agent(auth::AccessLevel::Viewer);

constexpr MethodDef ROWS[] = {
    {"wiki.lint", VIEWER, Receives::Params, blocking(lint)},
    {"wiki.pages", VIEWER, Receives::Both, blocking(pages)},
    {"wiki.read", VIEWER, Receives::Both, blocking(read)},
    {"wiki.search", VIEWER, Receives::Both, blocking(search)},
    {"wiki.stats", VIEWER, Receives::Params, blocking(stats)},
};

}  // namespace wiki

std::span<const MethodDef> wiki_methods() { return rows_of<wiki::ROWS>(); }

}  // namespace vellomar::gateway::handlers
