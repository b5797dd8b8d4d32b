// Reading and writing agent.toml: the registry parses every agent's file on every scan, and the
// MCP agent-update tool writes one back. A full fifteen-section document (every section present,
// mounts, bindings, six channel tables, multi-line lists), and the seven-section document agent
// creation writes; one parse or one write per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/agent_config/agent_config.hpp"

using namespace vellomar::core;

namespace {

constexpr std::string_view FULL = R"toml([agent]
name = "support-lead"
display_name = "客服 \"Lead\" \\ 小組"
role = "team-leader"
status = "paused"
trigger = "@support"
reports_to = "main"
icon = "🎧"

[model]
preferred = "claude-sonnet-4-6"
fallback = "claude-haiku-4-5"
account_pool = [
    "main",
    "backup",
]
api_mode = "auto"

[model.local]
model = "qwen2.5-7b"
backend = "openai_compat"
context_length = 8192
gpu_layers = -1
prefer_local = true
use_router = true

[container]
timeout_ms = 1800000
max_concurrent = 3
readonly_project = true
sandbox_enabled = true
network_access = false
worktree_enabled = true
worktree_auto_merge = false
worktree_cleanup_on_exit = true
worktree_copy_files = [".env"]

[[container.additional_mounts]]
host = "/srv/data"
container = "/data"
readonly = true

[[container.additional_mounts]]
host = "/tmp/scratch"
container = "/scratch"
readonly = false

[heartbeat]
enabled = true
interval_seconds = 3600
max_concurrent_runs = 2
cron = "*/15 * * * *"
cron_timezone = "Asia/Taipei"

[budget]
monthly_limit_cents = 50000
warn_threshold_percent = 150
hard_stop = false

[permissions]
can_create_agents = false
can_send_cross_agent = true
can_modify_own_skills = true
can_modify_own_soul = false
can_schedule_tasks = true
allowed_channels = [
    "telegram",
    "discord",
    "line",
]

[evolution]
skill_auto_activate = true
skill_security_scan = false
gvu_enabled = false
cognitive_memory = true
max_silence_hours = 6.0
max_gvu_generations = 5
observation_period_hours = 48.5
skill_token_budget = 4000
max_active_skills = 4294967296
skill_synthesis_enabled = true
skill_synthesis_threshold = 4
skill_synthesis_cooldown_hours = 12
skill_trial_ttl = 30
skill_graduation_enabled = true
skill_graduation_min_lift = 0.15
skill_recommendation_enabled = true
skill_recommendation_threshold = 0.45
curiosity_enabled = true
curiosity_threshold = 0.75
curiosity_max_daily = 7
skill_behavior_monitor_enabled = true
skill_behavior_drift_threshold = 0.2

[evolution.external_factors]
user_feedback = true
security_events = false
channel_metrics = false
business_context = false
peer_signals = true

[evolution.stagnation_detection]
enabled = false
window_seconds = 3600
trigger_threshold = 5
action = "suppress"

[capabilities]
computer_use = true
computer_use_mode = "native"
browser_via_bash = true
allowed_tools = ["Read"]
denied_tools = [
    "WebFetch",
    "Bash",
]
wiki_visible_to = ["main", "qa-bot"]

[capabilities.computer_use_config]
allowed_apps = [
    "Safari",
    "Notes",
]
blocked_actions = []
max_session_minutes = 20
max_actions = 100
display_width = 1920
display_height = 1080
auto_confirm_trusted = true

[proactive]
enabled = true
check_interval = "0 9 * * 1-5"
quiet_hours_start = 22
quiet_hours_end = 6
max_messages_per_hour = 2
token_budget_per_check = 1500
notify_channel = "telegram"
notify_chat_id = "-100123"
timezone = "Europe/Berlin"
max_turns = 12

[channels.discord]
bot_token = ""
bot_token_enc = "c2VhbGVkLWRpc2NvcmQ="

[[channels.discord.bindings]]
kind = "channel"
id = "42"
description = "Support desk\nsecond line\t(tab)"

[[channels.discord.bindings]]
kind = "thread"
id = "7"
description = ""

[channels.telegram]
bot_token = "123:abc"

[channels.line]
channel_token = "line-token"
channel_secret = ""
channel_secret_enc = "c2VhbGVk"

[channels.slack]
app_token = "xapp-\u0001\u007F"
bot_token = "xoxb-1"
bot_token_enc = ""

[channels.whatsapp]
access_token = ""
access_token_enc = "c2VhbGVk"
verify_token = "verify"
phone_number_id = "15551234567"
app_secret = ""

[channels.feishu]
app_id = "cli_a1"
app_secret = ""
app_secret_enc = "c2VhbGVk"
verification_token = "v-token"

[cultural_context]
locale = "en-US"
high_context = false
short_reply_threshold = 20
silence_as_agreement_weight = 2.0
indirect_disagreement_weight = -0.25

[ptc]
enabled = true
allowed_tools = ["web_search"]
max_output_tokens = 0
timeout_seconds = 4294967295

[sticker]
enabled = true
probability = 0.5
intensity_threshold = 0.10000000149011612
cooldown_messages = 0
expressiveness = "expressive"

[memory]
enabled = true
core_tokens = 1000
recall_tokens = 2000
archival_tokens = 3000
recall_auto_inject = 1
archival_auto_retrieve = 2

[prompt]
mode = "minimal"
minimal_core_kb = 0
cli_bare_mode = true
)toml";

// The seven required sections only, as agent creation writes them.
constexpr std::string_view REQUIRED_ONLY = R"toml(# Written by hand: the seven required sections only, plus tables other subsystems own.
[agent]
name = "a"
display_name = "A"
role = "tl"
status = "active"
trigger = "@a"
reports_to = ""
icon = "🤖"

[model]
preferred = "claude-sonnet-4-6"
fallback = "claude-haiku-4-5"
account_pool = ["main"]

[container]
timeout_ms = 1800000
max_concurrent = 3
readonly_project = true
additional_mounts = []

[heartbeat]
enabled = true
interval_seconds = 3600
max_concurrent_runs = 1
cron = ""

[budget]
monthly_limit_cents = 10000
warn_threshold_percent = 80
hard_stop = true
max_input_tokens = 100000

[permissions]
can_create_agents = true
can_send_cross_agent = true
can_modify_own_skills = true
can_modify_own_soul = false
can_schedule_tasks = true
allowed_channels = ["*"]

[evolution]
skill_auto_activate = true
skill_security_scan = true

[runtime]
pty_pool_enabled = true

[odoo]
url = "http://127.0.0.1:8069"
)toml";

void BM_AgentConfigParse(benchmark::State& state) {
    for (auto _ : state) {
        auto config = AgentConfig::parse(FULL);
        if (!config) state.SkipWithError(config.error().to_string().c_str());
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(FULL.size()));
}
BENCHMARK(BM_AgentConfigParse);

void BM_AgentConfigParseRequiredOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto config = AgentConfig::parse(REQUIRED_ONLY);
        if (!config) state.SkipWithError(config.error().to_string().c_str());
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(REQUIRED_ONLY.size()));
}
BENCHMARK(BM_AgentConfigParseRequiredOnly);

void BM_AgentConfigToToml(benchmark::State& state) {
    auto config = AgentConfig::parse(FULL);
    if (!config) {
        state.SkipWithError(config.error().to_string().c_str());
        return;
    }
    for (auto _ : state) {
        auto text = config->to_toml();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(FULL.size()));
}
BENCHMARK(BM_AgentConfigToToml);

}  // namespace

BENCHMARK_MAIN();
