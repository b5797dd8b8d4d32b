// What the knowledge pages' method families share: the lenient number and flag codecs, the page
// and hit objects of the agent and shared wikis, and the search that records citations.
#pragma once

#include "gateway/handlers/method.hpp"
#include "gateway/handlers/wiki_deps.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vellomar::memory::wiki {
class WikiStore;
class CitationTracker;
class WikiTrustStore;
}

namespace vellomar::gateway::handlers {

// Any JSON number, integer or fractional; anything else leaves the field empty.
struct Number {
    using value_type = std::optional<double>;
    static constexpr core::record::Shape shape = core::record::Shape::Plain;
    static core::record::Failure read(const core::tree::Node& n, std::optional<double>& out, const core::record::KeyPath&);
    static void write(core::record::Writer& w, std::string& out, const std::optional<double>& v);
};

// A JSON boolean; anything else leaves the field empty.
struct Flag {
    using value_type = std::optional<bool>;
    static constexpr core::record::Shape shape = core::record::Shape::Plain;
    static core::record::Failure read(const core::tree::Node& n, std::optional<bool>& out, const core::record::KeyPath&);
    static void write(core::record::Writer& w, std::string& out, const std::optional<bool>& v);
};

// A 32-bit value widened without change (0.7F is sent as 0.699999988079071); null when not finite.
nlohmann::json widened(double value);

// The wiki search `limit`: a non-negative integer capped at 100, else 10.
inline constexpr std::uint64_t SEARCH_LIMIT_DEFAULT = 10;
inline constexpr std::uint64_t SEARCH_LIMIT_CAP = 100;

// Lists the store's pages as the page objects; the listing's error text on failure.
std::expected<nlohmann::json, std::string> page_objects(const memory::wiki::WikiStore& store);

// The stats answer over the store's listing: totals per directory ("root" at the top), the
// newest page, and per author when `by_author` (pages without one under "unknown").
std::expected<nlohmann::json, std::string> stats(const memory::wiki::WikiStore& store, bool by_author);

// Searches the store; with a conversation the hits are recorded as citations of `agent_id` in
// `tracker` (none: not recorded). Gives the hit objects.
nlohmann::json search_hits(const memory::wiki::WikiStore& store, std::string_view query, std::uint64_t limit,
                           const std::string& agent_id, const std::string& conversation_id,
                           const std::shared_ptr<memory::wiki::CitationTracker>& tracker);

// The gateway's wiki trust store once its step has opened it; none before (or without one).
std::shared_ptr<memory::wiki::WikiTrustStore> trust_of(const MethodCall& call);

// Recording citations moves trust later, so a caller must reach the agent as an operator.
// Gives the refusal text, or nothing.
std::optional<std::string> citation_refusal(const MethodCall& call, std::string_view agent_id);

// Which of an agent's conversations a dashboard caller may read (its key facts, the exchanges the
// wiki keeps as sources): administrators and managers every one; anyone else only the web chats
// handed to them. A chat of another service is nobody's as far as the dashboard can tell, so it
// stays theirs who may see everything; so does a chat whose owner could not be read.
class ConversationView {
public:
    static ConversationView of(const MethodCall& call);
    bool sees_all() const { return all_; }
    // `chat` is the chat id a key fact carries, the session a conversation page names.
    bool may_read(std::string_view chat) const { return all_ || (!chat.empty() && own_.contains(chat)); }

private:
    bool all_ = false;
    std::set<std::string, std::less<>> own_;
};

// Whether the caller may see the page: every page but a conversation source (an exchange the
// wiki keeps under sources/) of a chat the view does not show. A page under sources/ that cannot
// be read as a page is not shown to a caller who does not see everything.
bool may_see_page(const ConversationView& view, const memory::wiki::WikiStore& store, std::string_view page_path);

}  // namespace vellomar::gateway::handlers
