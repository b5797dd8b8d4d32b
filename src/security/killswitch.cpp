/*
 * Turns the text of KILLSWITCH.toml into a KillswitchConfig. The Schema specialisations tie each
 * key to a struct member; parse() builds a TOML tree and hands it to the record reader, which
 * fills the struct through those tables. load() wraps this for callers that need a config whatever
 * happens, and runs validate() on the result. parse() does not call validate(), so code that uses
 * it directly has to do so itself. Nothing is kept between calls.
 */
#include "security/killswitch.hpp"

#include "core/agent_config/toml_tree.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"

namespace vellomar::core::record {

// Every section and key is optional: what the file leaves out keeps the defaults in killswitch.hpp.
template <>
struct Schema<security::TriggersConfig> {
    using S = security::TriggersConfig;
    static constexpr std::string_view name = "TriggersConfig";
    // The string is the key in the file and the member pointer says where its value goes. A member
    // can be renamed without touching users' files, while a changed string turns the old key into
    // an unknown one, which is ignored.
    static constexpr FieldInfo fields[] = {
        opt<&S::max_replies_per_minute>("max_replies_per_minute"),
        opt<&S::max_consecutive_errors>("max_consecutive_errors"),
        opt<&S::error_rate_threshold>("error_rate_threshold"),
        opt<&S::cost_limit_usd>("cost_limit_usd"),
    };
};

template <>
struct Schema<security::CircuitBreakerConfig> {
    using S = security::CircuitBreakerConfig;
    static constexpr std::string_view name = "CircuitBreakerConfig";
    static constexpr FieldInfo fields[] = {
        opt<&S::frequency_window_secs>("frequency_window_secs"),
        opt<&S::frequency_max_replies>("frequency_max_replies"),
        opt<&S::similarity_threshold>("similarity_threshold"),
        opt<&S::token_explosion_multiplier>("token_explosion_multiplier"),
        opt<&S::cooldown_secs>("cooldown_secs"),
        opt<&S::half_open_allow_count>("half_open_allow_count"),
    };
};

template <>
struct Schema<security::FailsafeConfig> {
    using S = security::FailsafeConfig;
    static constexpr std::string_view name = "FailsafeConfig";
    static constexpr FieldInfo fields[] = {
        opt<&S::l1_auto_recover_secs>("l1_auto_recover_secs"),
        opt<&S::l2_auto_recover_secs>("l2_auto_recover_secs"),
        opt<&S::l3_auto_recover_secs>("l3_auto_recover_secs"),
        opt<&S::default_restricted_reply>("default_restricted_reply"),
        opt<&S::default_halted_reply>("default_halted_reply"),
    };
};

template <>
struct Schema<security::SafetyWordsConfig> {
    using S = security::SafetyWordsConfig;
    static constexpr std::string_view name = "SafetyWordsConfig";
    static constexpr FieldInfo fields[] = {
        opt<&S::stop>("stop"),
        opt<&S::stop_all>("stop_all"),
        opt<&S::resume>("resume"),
        opt<&S::status>("status"),
    };
};

template <>
struct Schema<security::DefensivePromptConfig> {
    using S = security::DefensivePromptConfig;
    static constexpr std::string_view name = "DefensivePromptConfig";
    static constexpr FieldInfo fields[] = {
        opt<&S::enabled>("enabled"),
        opt<&S::languages>("languages"),
    };
};

template <>
struct Schema<security::AuditConfig> {
    using S = security::AuditConfig;
    static constexpr std::string_view name = "AuditConfig";
    static constexpr FieldInfo fields[] = {
        opt<&S::enabled>("enabled"),
        opt<&S::path>("path"),
    };
};

// The root table: its fields are the sections, whose own tables stand above. C++ wants a
// specialisation declared before its first use, so the table of a new section belongs above
// parse() too.
template <>
struct Schema<security::KillswitchConfig> {
    using S = security::KillswitchConfig;
    static constexpr std::string_view name = "KillswitchConfig";
    static constexpr FieldInfo fields[] = {
        opt<&S::triggers>("triggers"),
        opt<&S::circuit_breaker>("circuit_breaker"),
        opt<&S::failsafe>("failsafe"),
        opt<&S::safety_words>("safety_words"),
        opt<&S::defensive_prompt>("defensive_prompt"),
        opt<&S::audit>("audit"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::security {

namespace {

constexpr std::string_view KILLSWITCH_TARGET = "vellomar_security::killswitch";

}  // namespace

std::expected<KillswitchConfig, std::string> KillswitchConfig::parse(std::string_view text) {
    auto doc = core::toml_tree::parse(text);
    // A syntax error ends here, before any field is read; load() puts this text in its warning.
    if (!doc) return std::unexpected(doc.error().detail());
    return core::record::read<KillswitchConfig>(*doc);
}

KillswitchConfig KillswitchConfig::load(const std::filesystem::path& path) {
    auto text = core::read_file(path);
    if (!text) return KillswitchConfig{};
    auto cfg = parse(*text);
    if (!cfg) {
        log::warn(KILLSWITCH_TARGET, "Failed to parse KILLSWITCH.toml: {}, using defaults", cfg.error());
        return KillswitchConfig{};
    }
    if (auto ok = cfg->validate(); !ok) log::warn(KILLSWITCH_TARGET, "KILLSWITCH.toml validation warning: {}", ok.error());
    // *cfg is an lvalue, so without the move the return would copy every string and word list.
    return std::move(*cfg);
}

std::expected<void, std::string> KillswitchConfig::validate() const {
    // Views are enough because each entry is a string literal, which outlives the call; a message
    // built at run time would need std::string here.
    std::vector<std::string_view> problems;
    // Written as negated ranges so that NaN fails too.
    if (!(triggers.error_rate_threshold >= 0.0 && triggers.error_rate_threshold <= 1.0)) {
        problems.push_back("error_rate_threshold must be 0.0–1.0");
    }
    if (!(circuit_breaker.similarity_threshold >= 0.0 && circuit_breaker.similarity_threshold <= 1.0)) {
        problems.push_back("similarity_threshold must be 0.0–1.0");
    }
    if (!(circuit_breaker.token_explosion_multiplier >= 1.0)) problems.push_back("token_explosion_multiplier must be >= 1.0");
    // A file that leaves this key out still has the three default words, so the problem arises
    // when the file itself sets an empty list.
    if (safety_words.stop.empty()) problems.push_back("safety_words.stop should have at least one entry");
    if (problems.empty()) return {};
    std::string joined;
    for (auto p : problems) {
        // The separator goes in before every problem but the first: one problem stands alone, two
        // read "a; b".
        if (!joined.empty()) joined += "; ";
        joined += p;
    }
    return std::unexpected(joined);
}

}  // namespace vellomar::security
