/*
 * Turns wiki store listings and searches into the JSON the wiki methods answer with, and decides
 * which pages and conversations a caller may see. Store failures travel up as text in
 * `std::expected`, so a handler can pass them on as its error reply. Access to conversations runs
 * through a `ConversationView`: it is built once per call from the caller's role and sessions.db,
 * then asked page by page through `may_see_page`. Wherever ownership can't be established, the
 * answer is to show less. The two codecs at the top turn a value of the wrong type into an empty
 * field instead of a failure.
 */
#include "gateway/handlers/knowledge.hpp"

#include "core/log.hpp"
#include "core/time.hpp"
#include "gateway/chat/session.hpp"
#include "memory/wiki/feedback.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <fmt/core.h>

namespace vellomar::gateway::handlers {

using nlohmann::json;
namespace mw = memory::wiki;

core::record::Failure Number::read(const core::tree::Node& n, std::optional<double>& out, const core::record::KeyPath&) {
    // An integer 42 arrives as 42.0. A string, boolean or null matches neither branch, so `out`
    // stays as it was and the read still succeeds.
    if (n.kind == core::tree::Node::Kind::Integer) out = static_cast<double>(n.integer);
    else if (n.kind == core::tree::Node::Kind::Float) out = n.floating;
    return {};
}

void Number::write(core::record::Writer& w, std::string& out, const std::optional<double>& v) {
    // An empty field is written as empty text, so it can't be confused with a stored 0.
    core::record::write_text(w, out, v ? fmt::format("{}", *v) : std::string());
}

core::record::Failure Flag::read(const core::tree::Node& n, std::optional<bool>& out, const core::record::KeyPath&) {
    if (n.kind == core::tree::Node::Kind::Boolean) out = n.boolean;
    return {};
}

void Flag::write(core::record::Writer& w, std::string& out, const std::optional<bool>& v) {
    // Three states are kept apart: "true", "false" and empty text for a field that was not given.
    core::record::write_text(w, out, v ? (*v ? "true" : "false") : "");
}

json widened(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

namespace {

json page_time(const mw::PageTime& t) { return mw::page_time_rfc3339(t); }

// The key is the whole path before the last slash, not only its first part: "a/b/c.md" counts
// under "a/b", "index.md" under "root".
std::string directory_key(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string("root") : std::string(path.substr(0, slash));
}

}  // namespace

std::expected<json, std::string> page_objects(const mw::WikiStore& store) {
    auto pages = store.list_pages();
    if (!pages) return std::unexpected(pages.error().to_string());
    json out = json::array();
    for (const auto& p : *pages)
        out.push_back(json{{"path", p.path}, {"tags", p.tags}, {"title", p.title}, {"updated", page_time(p.updated)}});
    return out;
}

std::expected<json, std::string> stats(const mw::WikiStore& store, bool by_author) {
    auto pages = store.list_pages();
    if (!pages) return std::unexpected(pages.error().to_string());
    std::map<std::string, std::uint64_t> dirs;
    std::map<std::string, std::uint64_t> authors;
    for (const auto& p : *pages) {
        ++dirs[directory_key(p.path)];
        if (by_author) ++authors[p.author.value_or("unknown")];
    }
    json recent = nullptr;
    // The first listed page is taken as the newest, so this relies on the order `list_pages`
    // gives. An empty store leaves `most_recent` null.
    if (!pages->empty()) {
        const auto& p = pages->front();
        recent = json{{"path", p.path}, {"title", p.title}, {"updated", page_time(p.updated)}};
        if (by_author) recent["author"] = p.author ? json(*p.author) : json(nullptr);
    }
    json out{{"by_directory", dirs}, {"exists", true}, {"most_recent", std::move(recent)}, {"total_pages", pages->size()}};
    if (by_author) out["by_author"] = authors;
    return out;
}

json search_hits(const mw::WikiStore& store, std::string_view query, std::uint64_t limit, const std::string& agent_id,
                 const std::string& conversation_id, const std::shared_ptr<mw::CitationTracker>& tracker) {
    // The cap comes before the narrowing cast, so a huge limit can't wrap to a small one: 500
    // becomes 100, while 0 stays 0.
    const auto n = static_cast<std::size_t>(std::min(limit, SEARCH_LIMIT_CAP));
    std::vector<mw::SearchHit> hits;
    // A citation needs both the agent and the conversation; with either one empty this is a plain
    // search that records nothing.
    if (conversation_id.empty() || agent_id.empty()) {
        hits = store.search(query, n);
    } else {
        mw::CitationContext context{agent_id, conversation_id, std::nullopt, tracker};
        hits = store.search_with_citation(query, n, context);
    }
    json out = json::array();
    for (const auto& h : hits)
        out.push_back(json{{"context_lines", h.context_lines},
                           {"layer", mw::to_string(h.layer)},
                           {"path", h.path},
                           {"score", h.score},
                           {"source_type", mw::to_string(h.source_type)},
                           {"title", h.title},
                           {"trust", widened(static_cast<double>(h.trust))},
                           {"weighted_score", widened(h.weighted_score)}});
    return out;
}

std::optional<std::string> citation_refusal(const MethodCall& call, std::string_view agent_id) {
    if (!call.user) return std::string(PERMISSION_DENIED);
    // The role check on the agent is made at operator level, and its own error text becomes the
    // refusal.
    if (auto ok = auth::require_agent_access(*call.user, agent_id, auth::AccessLevel::Operator); !ok) return ok.error();
    return std::nullopt;
}

std::shared_ptr<memory::wiki::WikiTrustStore> trust_of(const MethodCall& call) {
    // Null has two sources here: no trust holder was given at all, or the holder has no store yet.
    // Callers check one pointer for both.
    const auto& trust = call.records.get<WikiDeps>().trust;
    return trust ? trust->get() : nullptr;
}

ConversationView ConversationView::of(const MethodCall& call) {
    ConversationView view;
    if (!call.user) return view;
    // Managers return before sessions.db is touched, so their view doesn't depend on that file.
    if (auth::require_role(*call.user, auth::UserRole::Manager)) {
        view.all_ = true;
        return view;
    }
    const auto path = call.home / "sessions.db";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return view;
    auto owned = chat::web_chats_of(path, call.user->user_id);
    // A failed read leaves `own_` empty, so the caller sees no conversations rather than
    // everyone's.
    if (!owned) {
        log::warn("vellomar_gateway::handlers", "Conversations shown as nobody's: {}", owned.error().to_string());
        return view;
    }
    view.own_.insert(std::make_move_iterator(owned->begin()), std::make_move_iterator(owned->end()));
    return view;
}

bool may_see_page(const ConversationView& view, const mw::WikiStore& store, std::string_view page_path) {
    // The path test comes first so that only pages under sources/ cost a read.
    if (view.sees_all() || !page_path.starts_with("sources/")) return true;
    auto page = store.read_page(page_path);
    if (!page) return false;
    if (std::find(page->tags.begin(), page->tags.end(), "conversation") == page->tags.end()) return true;
    // The first entry of `sources` is taken as the chat id. A conversation page without sources
    // has no known owner and stays hidden.
    return !page->sources.empty() && view.may_read(page->sources.front());
}

}  // namespace vellomar::gateway::handlers
