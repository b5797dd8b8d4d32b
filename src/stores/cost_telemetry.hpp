// Token usage and estimated cost of every model call, one row per call in
// <home>/cost_telemetry.db, with cost-pressure marks near the 200K-token price step and window
// summaries for the dashboard, the MCP cost tools and the hourly adaptive routing check. The
// price signals (token estimates, the price-step check, the adaptive local-routing set) live
// here too: they read the same figures.
#pragma once

#include "core/time.hpp"
#include "core/token_usage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::core {
class SqliteStore;
}

namespace vellomar::stores {

enum class RequestType : std::uint8_t { Chat, Evolution, Cron, Dispatch };
// "chat", "evolution", "cron", "dispatch".
std::string_view name(RequestType type);

// Above this total input the input and output rates go up.
inline constexpr std::uint64_t PRICE_STEP_TOKENS = 200'000;
// Warnings start this far below the step.
inline constexpr std::uint64_t PRICE_CLIFF_WARN_TOKENS = 180'000;
inline constexpr std::int64_t MAX_WINDOW_HOURS = 8760;
inline constexpr std::chrono::seconds COST_PRESSURE_TTL{3600};

using core::TokenUsage;

// In millicents (a thousandth of a US cent): the list price per class, each class rounded half
// up by itself.
std::uint64_t estimated_cost_millicents(const TokenUsage& usage);

// The ledger's one unit is the millicent; the accounts' budgets are in US cents.
std::uint64_t millicents_from_usd(double usd);
// What a run that reported its usage alone cost at the list price, in US dollars: the figure a
// reply carries, which the ledger then books as exactly the millicents it would have estimated.
double list_price_usd(const TokenUsage& usage);
double usd_from_millicents(std::uint64_t millicents);
// Rounded half up.
std::uint64_t cents_from_millicents(std::uint64_t millicents);
// RFC 3339 UTC text of the first of `now`'s calendar month (UTC): the one period every monthly
// figure reads.
std::string month_start_of(core::Timestamp now);

// One model run as the ledger books it: the program's own cost when it reported one, else the
// estimate from its usage.
struct RunCost {
    std::optional<TokenUsage> usage;
    std::optional<double> cost_usd;  // the result's total_cost_usd
    std::string account_id;          // the rotator's account id; empty for the ambient login or key
    std::string route;               // "chat_reply", "dispatcher", "lightweight", ...

    std::uint64_t millicents() const;
};

struct CostRecord {
    std::string agent_id;
    std::string request_type;
    std::string model;
    std::uint64_t input_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t output_tokens = 0;
    double cache_efficiency = 0.0;
    std::uint64_t cost_millicents = 0;
    double cache_hit_rate = 0.0;
    std::uint64_t cache_savings_millicents = 0;
    std::string created_at;
    std::string account_id;
    std::string route;
};

struct CostSummary {
    std::string period;  // "last_{hours}h"
    std::uint64_t total_requests = 0;
    std::uint64_t total_input_tokens = 0;
    std::uint64_t total_cache_read_tokens = 0;
    std::uint64_t total_cache_creation_tokens = 0;
    std::uint64_t total_output_tokens = 0;
    double avg_cache_efficiency = 0.0;
    std::uint64_t total_cost_millicents = 0;
    double avg_cache_hit_rate = 0.0;
    std::uint64_t total_cache_savings_millicents = 0;

    // The keys in the order above.
    std::string to_json() const;
};

struct AgentCostSummary {
    std::string agent_id;
    CostSummary summary;
    std::string cache_health;  // "healthy" (> 0.5), "normal" (> 0.3), "degraded"

    std::string to_json() const;
};

// "healthy", "normal" or "degraded" for an average cache efficiency.
std::string_view cache_health(double avg_cache_efficiency);

std::uint64_t safe_u64(std::int64_t value);

using Clock = std::function<core::Timestamp()>;

class CostTelemetry {
public:
    // Opens (creating) the file and its table; "open telemetry db: {}" or
    // "init telemetry schema: {}" on failure.
    static std::expected<std::shared_ptr<CostTelemetry>, std::string> open(const std::filesystem::path& db_path,
                                                                           Clock clock = {});
    ~CostTelemetry();
    CostTelemetry(const CostTelemetry&) = delete;
    CostTelemetry& operator=(const CostTelemetry&) = delete;

    // Blocking, like every method below: async callers use the blocking pool. Failures are logged.
    void record(std::string_view agent_id, RequestType type, std::string_view model, const TokenUsage& usage);
    // One row per model run, whichever route made it.
    void record(std::string_view agent_id, RequestType type, std::string_view model, const RunCost& run);
    // Each account's spend in millicents since the first of this calendar month (UTC), so an
    // account's spend survives a restart; rows without an account are absent.
    std::expected<std::map<std::string, std::uint64_t, std::less<>>, std::string> month_cost_by_account();

    std::expected<CostSummary, std::string> summary_global(std::int64_t hours);
    std::expected<AgentCostSummary, std::string> summary_by_agent(std::string_view agent_id, std::int64_t hours);
    // Most expensive agent first.
    std::expected<std::vector<AgentCostSummary>, std::string> all_agents_summary(std::int64_t hours);
    // The same for the rows since `cutoff` (RFC 3339 text, compared as created_at is), each
    // summary named `period`; an agent's ties keep the order of its id. Errors read "{what}
    // prepare: {}", "{what} query: {}" (the first step) and "{what} row: {}".
    std::expected<std::vector<AgentCostSummary>, std::string> agent_summaries_since(std::string_view cutoff,
                                                                                    const std::string& period,
                                                                                    std::string_view what = "agent_summaries_since");
    std::expected<std::vector<CostRecord>, std::string> recent_records(std::int64_t limit);
    // Each agent's cost in millicents since the first of this calendar month (UTC); an agent
    // with no record this month is absent.
    std::expected<std::map<std::string, std::uint64_t, std::less<>>, std::string> month_cost_by_agent();
    std::expected<std::uint64_t, std::string> cleanup_old_records(std::int64_t days);
    // RFC 3339 UTC text of the first of this calendar month, the period the monthly figures read.
    std::string month_start() const;

    // RFC 3339 UTC text of now minus min(hours, 8760) hours; the same formatter as created_at.
    std::string cutoff_time(std::int64_t hours) const;

    void mark_cost_pressure(std::string_view agent_id);
    // Marks older than an hour are dropped here.
    bool is_under_cost_pressure(std::string_view agent_id);

    const std::filesystem::path& db_path() const { return db_path_; }

private:
    CostTelemetry(std::filesystem::path path, std::unique_ptr<core::SqliteStore> store, Clock clock);
    std::expected<std::map<std::string, std::uint64_t, std::less<>>, std::string> month_cost_grouped(std::string_view column,
                                                                                                   std::string_view what);

    std::filesystem::path db_path_;
    std::unique_ptr<core::SqliteStore> store_;
    Clock clock_;
    std::mutex pressure_mu_;
    std::map<std::string, core::Timestamp, std::less<>> pressure_;
};

// Writes a "cost_pressure" row into prediction.db beside the telemetry file, in the background;
// nobody waits for it and failures are only logged.
void spawn_evolution_event_write(const std::filesystem::path& telemetry_db_path, std::string agent_id,
                                 std::uint64_t total_input, std::string_view request_type);

// The cost store one process records into, opened once at its step: until then, and when the
// open failed, calls run without records.
class TelemetrySlot {
public:
    // Opens <home>/cost_telemetry.db; a second call is "CostTelemetry already initialized".
    std::expected<void, std::string> init(const std::filesystem::path& home);
    std::shared_ptr<CostTelemetry> get() const;
    // Puts an opened store in the slot (or empties it).
    void set(std::shared_ptr<CostTelemetry> telemetry);

private:
    mutable std::mutex mu_;
    std::shared_ptr<CostTelemetry> telemetry_;
};

// ---- Price signals and adaptive local routing -------------------------------------------------

// 1.5 per code point from U+2E81 up (CJK and beyond), 0.25 below, rounded up.
std::uint64_t estimate_tokens(std::string_view text);
// (near the step, estimated total); each text is estimated and rounded by itself.
std::pair<bool, std::uint64_t> check_price_cliff(std::string_view first, std::string_view second);

// The agents whose recent calls used the prompt cache badly; their hybrid turns try the local
// model first. Memory only, one set per process.
class AdaptiveOverrides {
public:
    bool should_prefer_local(std::string_view agent_id) const;
    std::vector<std::string> snapshot() const;
    void clear();

private:
    friend std::vector<std::string> adaptive_routing_check(CostTelemetry& telemetry, AdaptiveOverrides& overrides);
    mutable std::shared_mutex mu_;
    std::set<std::string, std::less<>> agents_;
};

// One hourly pass: moves agents in and out of the override set by last hour's cache efficiency,
// then applies the 30-day retention. Gives the change lines it logged. Blocking.
std::vector<std::string> adaptive_routing_check(CostTelemetry& telemetry, AdaptiveOverrides& overrides);

inline constexpr std::int64_t RETENTION_DAYS = 30;

}  // namespace vellomar::stores
