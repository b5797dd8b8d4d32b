// The memory pages of the dashboard: an agent's memories found by words, its newest memories and
// its newest key facts. They read <home>/memory.db, where the memory tools, the decay loop and the
// key-fact extraction keep every agent's rows scoped by agent id; a home without that file
// answers empty lists and the file is not created by looking.
#include "core/time.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/knowledge.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/state.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <fmt/core.h>

namespace vellomar::gateway::handlers::memory_pages {

struct SearchParams {
    std::string agent_id;
    std::string query;
    std::uint64_t limit = 20;
};


}  // namespace vellomar::gateway::handlers::memory_pages

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::memory_pages::SearchParams> {
    using P = gateway::handlers::memory_pages::SearchParams;
    static constexpr std::string_view name = "SearchParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::param::Text, &P::query>("query"),
                                           opt<gateway::handlers::param::Count, &P::limit>("limit")};
};

namespace vellomar::gateway::handlers::memory_pages {

struct BrowseParams {
    std::string agent_id;
    std::uint64_t limit = 20;
};

struct FactsParams {
    std::string agent_id;
    std::uint64_t limit = 50;
};

}  // namespace vellomar::gateway::handlers::memory_pages

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::memory_pages::BrowseParams> {
    using P = gateway::handlers::memory_pages::BrowseParams;
    static constexpr std::string_view name = "BrowseParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::param::Count, &P::limit>("limit")};
};

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::memory_pages::FactsParams> {
    using P = gateway::handlers::memory_pages::FactsParams;
    static constexpr std::string_view name = "FactsParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::param::Count, &P::limit>("limit")};
};

namespace vellomar::gateway::handlers {

namespace memory_pages {

using nlohmann::json;
using vellomar::memory::SqliteMemoryEngine;

constexpr std::uint64_t LIMIT_CAP = 200;
constexpr std::string_view BAD_SEARCH = "Missing or invalid 'agent_id' or 'query' parameter";
constexpr std::string_view BAD_AGENT = "Missing or invalid 'agent_id' parameter";

// The answer with no entries, built on first use rather than at every start of the program.
const json& empty_entries() {
    static const json empty = json{{"entries", json::array()}};
    return empty;
}

json entry_json(const core::MemoryEntry& e) {
    return json{{"agent_id", e.agent_id},
                {"content", e.content},
                {"id", e.id},
                {"tags", e.tags},
                {"timestamp", core::to_rfc3339(e.timestamp)}};
}

json entries_json(const std::vector<core::MemoryEntry>& entries) {
    json rows = json::array();
    for (const auto& e : entries) rows.push_back(entry_json(e));
    return json{{"entries", std::move(rows)}};
}

// The engine and the capped limit for one call, or the answer that ends it first: the parameter
// error, or the empty list for a limit of 0 or a home without the file.
std::expected<std::pair<SqliteMemoryEngine*, std::size_t>, Reply> prepare(MethodCall& call, bool params_ok,
                                                                          std::string_view bad_params, std::uint64_t limit) {
    if (!params_ok) return std::unexpected(Reply::error(std::string(bad_params)));
    const auto capped = std::min(limit, LIMIT_CAP);
    if (capped == 0) return std::unexpected(Reply::ok(empty_entries()));
    auto engine = call.records.get<MemoryPagesEngine>().get();
    if (!engine) return std::unexpected(Reply::error(std::move(engine.error())));
    if (!*engine) return std::unexpected(Reply::ok(empty_entries()));
    return std::pair{*engine, static_cast<std::size_t>(capped)};
}

// An agent's rows: those the gateway stored under its id and those its MCP server stored in its
// own namespace.
std::array<std::string, 2> agent_keys(const std::string& agent_id) { return {agent_id, "internal/" + agent_id}; }

Reply search(MethodCall& call) {
    auto p = call.params.read<SearchParams>();
    if (!p) return std::move(p.error());
    auto ready = prepare(call, is_valid_agent_id(p->agent_id) && !p->query.empty(), BAD_SEARCH, p->limit);
    if (!ready) return std::move(ready.error());
    auto found = vellomar::memory::search_keys(*ready->first, agent_keys(p->agent_id), p->query, ready->second);
    if (!found) return Reply::error(fmt::format("Memory search failed: {}", found.error().to_string()));
    return Reply::ok(entries_json(*found));
}

Reply browse(MethodCall& call) {
    auto p = call.params.read<BrowseParams>();
    if (!p) return std::move(p.error());
    auto ready = prepare(call, is_valid_agent_id(p->agent_id), BAD_AGENT, p->limit);
    if (!ready) return std::move(ready.error());
    auto recent = vellomar::memory::list_recent_keys(*ready->first, agent_keys(p->agent_id), ready->second);
    if (!recent) return Reply::error(fmt::format("Memory browse failed: {}", recent.error().to_string()));
    return Reply::ok(entries_json(*recent));
}

Reply key_facts(MethodCall& call) {
    auto p = call.params.read<FactsParams>();
    if (!p) return std::move(p.error());
    auto ready = prepare(call, is_valid_agent_id(p->agent_id), BAD_AGENT, p->limit);
    if (!ready) return std::move(ready.error());
    // The facts of other people's chats are left out before the limit is applied.
    const auto view = ConversationView::of(call);
    const auto wanted = view.sees_all() ? ready->second : static_cast<std::size_t>(LIMIT_CAP) * 10;
    auto facts = ready->first->get_recent_facts(p->agent_id, static_cast<std::uint32_t>(wanted));
    if (!facts) return Reply::error(fmt::format("Key facts query failed: {}", facts.error().to_string()));
    json rows = json::array();
    for (const auto& f : *facts)
        if (rows.size() < ready->second && view.may_read(f.chat_id))
        rows.push_back(json{{"access_count", static_cast<std::int64_t>(f.access_count)},
                            {"agent_id", f.agent_id},
                            {"channel", f.channel},
                            {"chat_id", f.chat_id},
                            {"fact", f.fact},
                            {"id", f.id},
                            {"source_session", f.source_session},
                            {"timestamp", f.timestamp}});
    return Reply::ok(json{{"entries", std::move(rows)}});
}

constexpr Gate VIEWER = Gate::agent(auth::AccessLevel::Viewer);

constexpr MethodDef ROWS[] = {
    {"memory.browse", VIEWER, Receives::Params, blocking(browse)},
    {"memory.key_facts", VIEWER, Receives::Both, blocking(key_facts)},
    {"memory.search", VIEWER, Receives::Params, blocking(search)},
};

}  // namespace memory_pages

std::span<const MethodDef> memory_methods() { return rows_of<memory_pages::ROWS>(); }

}  // namespace vellomar::gateway::handlers
