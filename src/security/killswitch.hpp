// KILLSWITCH.toml in the home directory: the tunables of the reply-side safety machinery (circuit
// breaker, failsafe levels, safety words, defensive prompt). The reply context loads it once;
// a missing file means every default below.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::security {

// Read and kept, but nothing acts on it apart from the range check of error_rate_threshold.
struct TriggersConfig {
    std::uint32_t max_replies_per_minute = 10;
    std::uint32_t max_consecutive_errors = 5;
    double error_rate_threshold = 0.3;
    double cost_limit_usd = 50.0;
};

struct CircuitBreakerConfig {
    std::uint64_t frequency_window_secs = 10;
    std::uint32_t frequency_max_replies = 5;
    double similarity_threshold = 0.95;
    double token_explosion_multiplier = 3.0;
    std::uint64_t cooldown_secs = 60;
    std::uint32_t half_open_allow_count = 2;
};

struct FailsafeConfig {
    std::uint64_t l1_auto_recover_secs = 300;
    std::uint64_t l2_auto_recover_secs = 600;
    std::uint64_t l3_auto_recover_secs = 0;  // 0: no automatic recovery
    std::string default_restricted_reply = "系統暫時限制回覆，請稍後再試。";
    std::string default_halted_reply = "服務已暫停。如需恢復請聯繫管理員。";
};

struct SafetyWordsConfig {
    std::vector<std::string> stop = {"!STOP", "!停止", "!緊急停止"};
    std::vector<std::string> stop_all = {"!STOP ALL", "!全部停止"};
    std::vector<std::string> resume = {"!RESUME", "!恢復", "!繼續"};
    std::vector<std::string> status = {"!STATUS", "!狀態"};
};

struct DefensivePromptConfig {
    bool enabled = true;
    std::vector<std::string> languages = {"en", "zh-TW"};
};

// Kept as read; the path is never opened and a leading "~" is not expanded.
struct AuditConfig {
    bool enabled = true;
    std::string path = "~/.vellomar/killswitch_audit.jsonl";
};

struct KillswitchConfig {
    TriggersConfig triggers;
    CircuitBreakerConfig circuit_breaker;
    FailsafeConfig failsafe;
    SafetyWordsConfig safety_words;
    DefensivePromptConfig defensive_prompt;
    AuditConfig audit;

    // Never fails: an unreadable file gives the defaults silently; a file that does not parse
    // (bad TOML, a value of the wrong type or range) logs a warning and gives the defaults,
    // keeping nothing of the file; validation problems are logged and the values kept.
    static KillswitchConfig load(const std::filesystem::path& path);
    // Every section and key is optional; unknown ones are ignored. The error is the reader's text.
    static std::expected<KillswitchConfig, std::string> parse(std::string_view text);

    // The problems found, joined by "; ".
    std::expected<void, std::string> validate() const;
};

}  // namespace vellomar::security
