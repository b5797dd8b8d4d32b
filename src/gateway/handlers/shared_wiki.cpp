// The shared wiki for the dashboard, open to every signed-in user: pages, one page's text,
// search and counts by author and directory. Nothing here writes a file; a search that names a
// conversation records citations, which later move trust, so it needs operator access to the
// agent it records for.
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/knowledge.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/wiki_deps.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <fmt/core.h>

namespace vellomar::gateway::handlers::shared_wiki {

// An empty page_path stands for one that was not sent; read refuses both alike.
struct ReadParams {
    std::string page_path;
};

// An empty agent_id or conversation_id means that the search records no citation.
struct SearchParams {
    std::string query;
    std::uint64_t limit = handlers::SEARCH_LIMIT_DEFAULT;
    std::string agent_id;
    std::string conversation_id;
};

}  // namespace vellomar::gateway::handlers::shared_wiki

// A specialization has to be declared in a namespace that encloses the template's own, which the
// handlers namespace does not. That is why shared_wiki is closed above and opened again below. It
// must also come before the first read of these parameters.
template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::shared_wiki::ReadParams> {
    using P = gateway::handlers::shared_wiki::ReadParams;
    static constexpr std::string_view name = "ReadParams";
    // The field is optional here so that read can answer a missing path with its own
    // missing-parameter error.
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::page_path>("page_path")};
};

// All four fields are optional to the schema. The one that search cannot do without, the query, is
// tested in the handler.
template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::shared_wiki::SearchParams> {
    using P = gateway::handlers::shared_wiki::SearchParams;
    static constexpr std::string_view name = "SearchParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::query>("query"),
                                           opt<gateway::handlers::param::Count, &P::limit>("limit"),
                                           opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::param::Text, &P::conversation_id>("conversation_id")};
};

namespace vellomar::gateway::handlers {

namespace shared_wiki {

using nlohmann::json;
namespace fs = std::filesystem;
using memory::wiki::WikiStore;

// Both calls used here report through values instead of throwing, so a directory that cannot be
// examined does not end the request with an exception.
bool shared_present(const WikiStore& store) {
    std::error_code ec;
    return fs::exists(fs::status(store.wiki_dir(), ec));
}

// A wiki that was never created is a normal answer with "exists" false and no pages; only a failed
// listing of an existing one is an error.
Reply pages(MethodCall& call) {
    const auto store = WikiStore::new_shared(call.home);
    if (!shared_present(store)) return Reply::ok(json{{"exists", false}, {"pages", json::array()}});
    auto listed = handlers::page_objects(store);
    if (!listed) return Reply::error(fmt::format("Failed to list shared wiki pages: {}", listed.error()));
    return Reply::ok(json{{"exists", true}, {"pages", std::move(*listed)}});
}

// Makes no test for the wiki directory, unlike the other three methods, so a missing wiki comes
// back as a failed read of the page.
Reply read(MethodCall& call) {
    auto p = call.params.read<ReadParams>();
    if (!p) return std::move(p.error());
    if (p->page_path.empty()) return Reply::error(missing_param("page_path"));
    auto text = WikiStore::new_shared(call.home).read_raw(p->page_path);
    if (!text) return Reply::error(fmt::format("Failed to read shared wiki page: {}", text.error().to_string()));
    return Reply::ok(json{{"content", std::move(*text)}, {"path", p->page_path}});
}

// Settles whether citations may be recorded before it looks at the wiki, so a caller without the
// needed access is refused even when there is no wiki to search.
Reply search(MethodCall& call) {
    auto p = call.params.read<SearchParams>();
    if (!p) return std::move(p.error());
    if (p->query.empty()) return Reply::error(missing_param("query"));
    // Recording takes both ids. With agent_id "a1" and no conversation_id this is false: the
    // access check is skipped and the search runs as a plain one.
    const bool records = !p->agent_id.empty() && !p->conversation_id.empty();
    if (records) {
        if (!is_valid_agent_id(p->agent_id)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
        if (auto refused = handlers::citation_refusal(call, p->agent_id)) return Reply::error(std::move(*refused));
    }
    const auto store = WikiStore::new_shared(call.home);
    if (!shared_present(store)) return Reply::ok(json{{"hits", json::array()}});
    // Stands in for both ids when nothing is recorded, so a lone agent_id never reaches
    // search_hits without having passed the check above.
    const std::string none;
    return Reply::ok(json{{"hits", handlers::search_hits(store, p->query, p->limit, records ? p->agent_id : none,
                                                          records ? p->conversation_id : none, call.records.get<WikiDeps>().citations)}});
}

// Without a wiki the answer holds just "exists" and a zero total; otherwise it is the whole object
// that the shared counting helper builds.
Reply stats(MethodCall& call) {
    const auto store = WikiStore::new_shared(call.home);
    if (!shared_present(store)) return Reply::ok(json{{"exists", false}, {"total_pages", 0}});
    auto counted = handlers::stats(store, true);
    if (!counted) return Reply::error(fmt::format("Failed to list shared wiki pages: {}", counted.error()));
    return Reply::ok(std::move(*counted));
}

// No row is gated, so any check on the caller must sit in the handler itself, as it does in
// search.
constexpr Gate OPEN = Gate::none();

// Only search receives Both, because its citation check needs the caller as well as the
// parameters.
constexpr MethodDef ROWS[] = {
    {"shared_wiki.pages", OPEN, Receives::Nothing, blocking(pages)},
    {"shared_wiki.read", OPEN, Receives::Params, blocking(read)},
    {"shared_wiki.search", OPEN, Receives::Both, blocking(search)},
    {"shared_wiki.stats", OPEN, Receives::Nothing, blocking(stats)},
};

}  // namespace shared_wiki

std::span<const MethodDef> shared_wiki_methods() { return rows_of<shared_wiki::ROWS>(); }

}  // namespace vellomar::gateway::handlers
