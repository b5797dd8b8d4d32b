// The soul evolution loop as the dashboard sees it: for each agent whether it evolves and which
// version is under observation, and one agent's version history. The rollback texts (whole
// earlier SOUL.md files) stay in the store.
#include "core/time.hpp"
#include "gateway/gvu/evolution_db.hpp"
#include "gateway/gvu/version_store.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace evolution_family {

using json = nlohmann::json;
namespace gvu = gateway::gvu;

// The store when evolution.db is there; nothing is created for a home that never evolved. No key
// is needed: nothing here opens a rollback text.
std::optional<gvu::VersionStore> versions_of(const std::filesystem::path& home) {
    const auto path = home / gvu::EVOLUTION_DB_FILE;
    // With the error code, exists returns false instead of throwing when the path cannot be
    // examined, so such a home is treated as one without a store.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return gvu::VersionStore::with_crypto(path, std::nullopt);
}

// One shape for the figures before and after a version was applied, so the two can be compared key
// by key.
json metrics_json(const gvu::VersionMetrics& m) {
    return json{{"avg_prediction_error", m.avg_prediction_error},
                {"contract_violations", m.contract_violations},
                {"conversations_count", m.conversations_count},
                {"positive_feedback_ratio", m.positive_feedback_ratio},
                {"user_correction_rate", m.user_correction_rate}};
}

// post_metrics is null while a version has no later figures; pre_metrics is written for every
// version. Of the soul itself only the hash and the summary are passed on.
json version_json(const gvu::SoulVersion& v) {
    return json{{"agent_id", v.agent_id},
                {"applied_at", core::to_rfc3339(v.applied_at)},
                {"observation_end", core::to_rfc3339(v.observation_end)},
                {"post_metrics", v.post_metrics ? metrics_json(*v.post_metrics) : json(nullptr)},
                {"pre_metrics", metrics_json(v.pre_metrics)},
                {"proposal_id", v.proposal_id},
                {"soul_hash", v.soul_hash},
                {"soul_summary", v.soul_summary},
                {"status", gvu::display_name(v.status)},
                {"version_id", v.version_id}};
}

// Lists the agents of the registry, not those of the store, so an agent that never evolved still
// gets an entry. The store is opened once and asked twice for each agent.
Reply status(MethodCall& call) {
    auto registry = handlers::agents_scanned(call.records);
    auto store = versions_of(call.home);
    // Made an array from the start, so a home without agents answers [] and not null.
    json agents = json::array();
    std::size_t observing = 0;
    for (const auto* a : registry->list()) {
        const auto& e = a->config.evolution;
        const auto id = a->dir_name();
        // Both stay empty without a store, and "observing" and "last_version" then come out as
        // null.
        std::optional<gvu::SoulVersion> current;
        std::vector<gvu::SoulVersion> last;
        if (store) {
            current = store->get_observing_version(id);
            // Asks for one entry at most, so last holds either nothing or the version shown as
            // "last_version".
            last = store->get_history(id, 1);
        }
        // Counts agents, not versions: of three agents with one under observation the total is 1.
        if (current) ++observing;
        agents.push_back({{"agent_id", id},
                          {"gvu_enabled", e.gvu_enabled},
                          {"last_version", last.empty() ? json(nullptr) : version_json(last.front())},
                          {"max_gvu_generations", e.max_gvu_generations},
                          {"name", a->name()},
                          {"observation_period_hours", e.observation_period_hours},
                          {"observing", current ? version_json(*current) : json(nullptr)}});
    }
    // store_exists lets the page tell a home without evolution.db from one whose store has no
    // versions yet.
    return Reply::ok(json{{"agents", std::move(agents)}, {"observing", observing}, {"store_exists", store.has_value()}});
}

// The id is checked for its form but not looked up in the registry, so a well-formed id without
// versions gets an empty list rather than an error.
Reply history(MethodCall& call) {
    const auto& params = call.params.json();
    auto agent = handlers::opt_text(params, "agent_id");
    if (!agent) return Reply::error(std::move(agent.error()));
    // A missing and an empty id get the same reply; the first test guards the dereference in the
    // second.
    if (!*agent || (*agent)->empty()) return Reply::error(std::string(MISSING_AGENT_ID));
    if (!is_valid_agent_id(**agent)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    auto page = handlers::read_page(params, 20);
    if (!page) return Reply::error(std::move(page.error()));
    json versions = json::array();
    // No store is no error: versions stays the empty array made above.
    if (auto store = versions_of(call.home))
        for (const auto& v : store->get_history(**agent, static_cast<std::uint32_t>(page->limit))) versions.push_back(version_json(v));
    // Gives back the limit that was applied, which need not be one the caller sent.
    return Reply::ok(json{{"agent_id", **agent}, {"limit", page->limit}, {"versions", std::move(versions)}});
}

// Both handlers read a database file, so they run through blocking. status takes no parameters.
constexpr MethodDef ROWS[] = {
    {"evolution.history", Gate::manager(), Receives::Params, blocking(history)},
    {"evolution.status", Gate::manager(), Receives::Nothing, blocking(status)},
};

}  // namespace evolution_family

std::span<const MethodDef> evolution_methods() { return rows_of<evolution_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
