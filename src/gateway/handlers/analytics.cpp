// What the agents cost and how much they talked: usage totals of a period from the cost
// telemetry (with this month's spend as the agent list shows it), daily conversation counts from
// the sessions, the prompt cache's savings, and the month's usage for everyone.
#include "core/time.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/analytics_deps.hpp"
#include "gateway/handlers/method.hpp"
#include "stores/cost_telemetry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <fmt/core.h>

namespace vellomar::gateway::handlers {

namespace analytics_family {

using json = nlohmann::json;
namespace ct = stores;

constexpr std::int64_t MONTH_HOURS = 720;

// The period's hours: "day", "week" or "month" (the default).
std::expected<std::pair<std::string, std::int64_t>, std::string> read_period(const json& params) {
    auto p = handlers::opt_text(params, "period");
    if (!p) return std::unexpected(p.error());
    const std::string period = p->value_or("month");
    if (period == "day") return std::pair(period, std::int64_t{24});
    if (period == "week") return std::pair(period, std::int64_t{168});
    // The calendar month, as the agents' and accounts' spend reads it.
    if (period == "month") return std::pair(period, MONTH_HOURS);
    return std::unexpected(std::string("Invalid 'period' parameter: use day, week or month"));
}

json summary_json(const ct::CostSummary& s) {
    return json{{"avg_cache_efficiency", s.avg_cache_efficiency},
                {"avg_cache_hit_rate", s.avg_cache_hit_rate},
                {"total_cache_creation_tokens", s.total_cache_creation_tokens},
                {"total_cache_read_tokens", s.total_cache_read_tokens},
                {"total_cache_savings_millicents", s.total_cache_savings_millicents},
                {"total_cost_millicents", s.total_cost_millicents},
                {"total_input_tokens", s.total_input_tokens},
                {"total_output_tokens", s.total_output_tokens},
                {"total_requests", s.total_requests}};
}

// The whole of the agents' rows: sums add up, averages weigh each agent by its requests (what an
// average over every record gives), so one grouped pass answers both.
ct::CostSummary totals_of(const std::vector<ct::AgentCostSummary>& agents, std::string period) {
    ct::CostSummary t;
    t.period = std::move(period);
    double eff = 0, hit = 0;
    for (const auto& a : agents) {
        const auto& s = a.summary;
        t.total_requests += s.total_requests;
        t.total_input_tokens += s.total_input_tokens;
        t.total_cache_read_tokens += s.total_cache_read_tokens;
        t.total_cache_creation_tokens += s.total_cache_creation_tokens;
        t.total_output_tokens += s.total_output_tokens;
        t.total_cost_millicents += s.total_cost_millicents;
        t.total_cache_savings_millicents += s.total_cache_savings_millicents;
        eff += s.avg_cache_efficiency * static_cast<double>(s.total_requests);
        hit += s.avg_cache_hit_rate * static_cast<double>(s.total_requests);
    }
    if (t.total_requests > 0) {
        t.avg_cache_efficiency = eff / static_cast<double>(t.total_requests);
        t.avg_cache_hit_rate = hit / static_cast<double>(t.total_requests);
    }
    return t;
}

// Each agent's totals over the window, most expensive first. A home that never recorded a call
// has nothing to read. Blocking.
std::expected<std::vector<ct::AgentCostSummary>, std::string> agent_rows_since(const MethodCall& call, const std::string& cutoff,
                                                                              const std::string& period) {
    const auto& deps = call.records.get<AnalyticsDeps>();
    if (!deps.telemetry) return std::vector<ct::AgentCostSummary>{};
    auto telemetry = deps.telemetry();
    if (!telemetry) return std::unexpected(std::move(telemetry.error()));
    if (!*telemetry) return std::vector<ct::AgentCostSummary>{};
    return (*telemetry)->agent_summaries_since(cutoff, period);
}

// A "month" is the calendar month; a day and a week are the last 24 and 168 hours.
std::expected<std::vector<ct::AgentCostSummary>, std::string> agent_rows(const MethodCall& call, std::int64_t hours) {
    if (hours == MONTH_HOURS) return agent_rows_since(call, ct::month_start_of(core::now_utc()), "month");
    // The telemetry's own cutoff text: created_at is compared as text.
    const auto cutoff = core::to_rfc3339(core::now_utc() - std::chrono::hours(std::clamp<std::int64_t>(hours, 0, ct::MAX_WINDOW_HOURS)),
                                         core::SecondsFormat::Micros, true);
    return agent_rows_since(call, cutoff, fmt::format("last_{}h", hours));
}

// The month's spend in the accounts' unit, from the same rows as every other figure.
std::uint64_t spent_cents(const std::vector<ct::AgentCostSummary>& month_rows) {
    std::uint64_t millicents = 0;
    for (const auto& a : month_rows) millicents += a.summary.total_cost_millicents;
    return ct::cents_from_millicents(millicents);
}

std::uint64_t spent_cents(const MethodCall& call) {
    auto rows = agent_rows(call, MONTH_HOURS);
    return rows ? spent_cents(*rows) : 0;
}

Reply summary(MethodCall& call) {
    auto period = read_period(call.params.json());
    if (!period) return Reply::error(std::move(period.error()));
    auto rows = agent_rows(call, period->second);
    if (!rows) return Reply::error(fmt::format("Failed to read cost telemetry: {}", rows.error()));
    json agents = json::array();
    for (const auto& a : *rows) {
        auto j = summary_json(a.summary);
        j["agent_id"] = a.agent_id;
        j["cache_health"] = a.cache_health;
        agents.push_back(std::move(j));
    }
    return Reply::ok(json{{"agents", std::move(agents)},
                          {"hours", period->second},
                          {"period", period->first},
                          // A month's rows are the month's spend already: read once.
                          {"spent_this_month_cents", period->second == MONTH_HOURS ? spent_cents(*rows) : spent_cents(call)},
                          {"totals", summary_json(totals_of(*rows, period->first))}});
}

Reply cost_savings(MethodCall& call) {
    auto rows = agent_rows(call, MONTH_HOURS);
    if (!rows) return Reply::error(fmt::format("Failed to read cost telemetry: {}", rows.error()));
    const auto t = totals_of(*rows, "month");
    json agents = json::array();
    for (const auto& a : *rows)
        agents.push_back({{"agent_id", a.agent_id},
                          {"avg_cache_hit_rate", a.summary.avg_cache_hit_rate},
                          {"cache_health", a.cache_health},
                          {"cache_savings_millicents", a.summary.total_cache_savings_millicents},
                          {"cost_millicents", a.summary.total_cost_millicents}});
    // What the same calls would have cost without the prompt cache.
    const auto without = t.total_cost_millicents + t.total_cache_savings_millicents;
    return Reply::ok(json{{"agents", std::move(agents)},
                          {"cache_savings_millicents", t.total_cache_savings_millicents},
                          {"cost_millicents", t.total_cost_millicents},
                          {"cost_without_cache_millicents", without},
                          {"period", "month"},
                          {"savings_percent", without == 0 ? 0.0 : 100.0 * static_cast<double>(t.total_cache_savings_millicents) /
                                                                       static_cast<double>(without)}});
}

constexpr std::int64_t CONVERSATION_DAYS = 30;

Reply conversations(MethodCall& call) {
    const auto path = call.home / "sessions.db";
    json days = json::array();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        const auto since = core::to_rfc3339(core::now_utc() - std::chrono::hours(24 * CONVERSATION_DAYS)).substr(0, 10);
        auto rows = chat::conversations_by_day(path, since);
        if (!rows) return Reply::error(fmt::format("Failed to read sessions: {}", rows.error().to_string()));
        std::map<std::string, json> by_day;
        for (const auto& row : *rows) {
            auto& day = by_day[row.day];
            if (day.is_null()) day = json{{"agents", json::object()}, {"conversations", 0}, {"date", row.day}, {"messages", 0}};
            day["agents"][row.agent_id] = row.conversations;
            day["conversations"] = day["conversations"].get<std::int64_t>() + row.conversations;
            day["messages"] = day["messages"].get<std::int64_t>() + row.messages;
        }
        for (auto& [_, d] : by_day) days.push_back(std::move(d));
    }
    std::int64_t total = 0;
    for (const auto& d : days) total += d["conversations"].get<std::int64_t>();
    return Reply::ok(json{{"days", std::move(days)}, {"total_conversations", total}, {"window_days", CONVERSATION_DAYS}});
}

// Open to everyone, so an employee is told the spend of the agents they may see, never the
// whole installation's; managers and administrators see all of it.
Reply billing_usage(MethodCall& call) {
    auto rows = agent_rows(call, MONTH_HOURS);
    if (!rows) return Reply::error(fmt::format("Failed to read cost telemetry: {}", rows.error()));
    if (!call.user || !auth::require_role(*call.user, auth::UserRole::Manager))
        std::erase_if(*rows, [&](const ct::AgentCostSummary& a) {
            return !call.user || !auth::require_agent_access(*call.user, a.agent_id, auth::AccessLevel::Viewer);
        });
    const auto t = totals_of(*rows, "month");
    return Reply::ok(json{{"input_tokens", t.total_input_tokens + t.total_cache_read_tokens + t.total_cache_creation_tokens},
                          {"output_tokens", t.total_output_tokens},
                          {"period", "month"},
                          {"requests", t.total_requests},
                          {"spent_this_month_cents", spent_cents(*rows)}});
}

constexpr MethodDef ROWS[] = {
    {"analytics.conversations", Gate::manager(), Receives::Nothing, blocking(conversations)},
    {"analytics.cost_savings", Gate::manager(), Receives::Nothing, blocking(cost_savings)},
    {"analytics.summary", Gate::manager(), Receives::Params, blocking(summary)},
    {"billing.usage", Gate::none(), Receives::User, blocking(billing_usage)},
};

}  // namespace analytics_family

namespace {

// Opened by the first call that finds the file, then held.
class FoundCostRecords {
public:
    explicit FoundCostRecords(std::filesystem::path path) : path_(std::move(path)) {}
    std::expected<std::shared_ptr<stores::CostTelemetry>, std::string> get() {
        std::lock_guard lock(mu_);
        if (opened_) return opened_;
        std::error_code ec;
        if (!std::filesystem::exists(path_, ec)) return nullptr;
        auto store = stores::CostTelemetry::open(path_);
        if (!store) return std::unexpected(std::move(store.error()));
        opened_ = std::move(*store);
        return opened_;
    }

private:
    std::filesystem::path path_;
    std::mutex mu_;
    std::shared_ptr<stores::CostTelemetry> opened_;
};

}  // namespace

std::shared_ptr<AnalyticsDeps> AnalyticsDeps::found_in(std::filesystem::path home) {
    auto records = std::make_shared<FoundCostRecords>(home / "cost_telemetry.db");
    auto deps = std::make_shared<AnalyticsDeps>();
    deps->telemetry = [records] { return records->get(); };
    return deps;
}

std::span<const MethodDef> analytics_methods() { return rows_of<analytics_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
