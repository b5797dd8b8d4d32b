// Signals from outside the conversation (recent user feedback, security audit events, channel
// metrics, business events, the other agents) gathered for the soul evolution loop's reflection
// and rendered as one prompt section. Collection reads files and blocks: coroutine callers run
// it on the blocking pool.
#pragma once

#include "core/agent_config/evolution_config.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::prompt {

inline constexpr std::string_view CHANNEL_METRICS_FILE = "channel_metrics.json";
inline constexpr std::string_view BUS_QUEUE_FILE = "bus_queue.jsonl";
inline constexpr std::size_t SECURITY_EVENTS_READ = 20;
inline constexpr std::size_t SIGNAL_DATA_CHARS = 100;

struct ChannelMetrics {
    std::uint64_t messages_handled = 0;
    std::uint64_t avg_response_time_ms = 0;
    double error_rate_pct = 0.0;  // already a percentage
    std::uint32_t active_channels = 0;

    // Exactly these four members; anything else is refused expecting "struct ChannelMetrics".
    static std::expected<ChannelMetrics, std::string> from_json(const nlohmann::json& value);
};

struct FeedbackSignal {
    std::string signal_type, channel, detail, timestamp;
};
struct SecurityEvent {
    std::string event_type;
    std::string severity;  // "Info", "Warning", "Critical"
    std::string details, timestamp;
};
struct BusinessSignal {
    std::string source, event_type, data, timestamp;
};
struct PeerSignal {
    std::string agent_id;
    std::string role;  // the AgentRole variant name ("Main", "Specialist", ...)
    double success_rate = 0.0;
    std::uint32_t task_count = 0;
};

struct ExternalContext {
    std::optional<ChannelMetrics> channel_metrics;
    std::vector<FeedbackSignal> user_feedback;
    std::vector<SecurityEvent> security_events;
    std::vector<BusinessSignal> business_signals;
    std::vector<PeerSignal> peer_signals;

    bool empty() const;
    // "\n---\n# External Context\n" and the non-empty sections; empty text when nothing is known.
    std::string to_prompt() const;
};

// The agent's feedback of the last 24 hours in file order. An oversized file (over 5 MiB) is
// first cut to its last 1000 lines.
std::vector<FeedbackSignal> collect_user_feedback(const std::filesystem::path& home, std::string_view agent_id,
                                                  core::Timestamp now);
// Every other agent directory (not one beginning with "_") whose agent.toml parses, in listing order.
std::vector<PeerSignal> collect_peer_signals(const std::filesystem::path& home, std::string_view agent_id);

// Each source whose switch is on, in the order of the fields above; a source that cannot be
// read contributes nothing. Never fails.
ExternalContext collect_external_factors(const std::filesystem::path& home, std::string_view agent_id,
                                         const core::ExternalFactorsConfig& switches, core::Timestamp now = core::now_utc());

}  // namespace vellomar::gateway::prompt
