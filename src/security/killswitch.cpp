#include "security/killswitch.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"

#include <limits>

#include <toml++/toml.h>

namespace vellomar::security {

namespace {

constexpr std::string_view KILLSWITCH_TARGET = "vellomar::security::killswitch";

std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "map";
        case toml::node_type::array: return "sequence";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "floating point";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::none: break;
    }
    return "value";
}

std::string where(const toml::node& node, std::string_view section, std::string_view key) {
    const auto& at = node.source().begin;
    auto name = key.empty() ? std::string(section) : fmt::format("{}.{}", section, key);
    if (at.line == 0) return fmt::format("for key `{}`", name);
    return fmt::format("for key `{}` at line {} column {}", name, at.line, at.column);
}

// Reads the keys of one section into its struct, leaving absent keys at their defaults.
class SectionReader {
public:
    SectionReader(const toml::table* table, std::string_view section) : table_(table), section_(section) {}

    template <class UInt>
    void unsigned_int(std::string_view key, UInt& out) {
        const auto* node = find(key);
        if (node == nullptr || error_) return;
        const auto* v = node->as_integer();
        if (v == nullptr) return type_error(*node, key, "an unsigned integer");
        const std::int64_t raw = v->get();
        if (raw < 0 || static_cast<std::uint64_t>(raw) > std::numeric_limits<UInt>::max()) {
            error_ = fmt::format("invalid value: integer `{}`, expected u{} {}", raw, sizeof(UInt) * 8, where(*node, section_, key));
            return;
        }
        out = static_cast<UInt>(raw);
    }

    void floating(std::string_view key, double& out) {
        const auto* node = find(key);
        if (node == nullptr || error_) return;
        if (const auto* f = node->as_floating_point()) {
            out = f->get();
        } else if (const auto* i = node->as_integer()) {
            out = static_cast<double>(i->get());
        } else {
            type_error(*node, key, "f64");
        }
    }

    void boolean(std::string_view key, bool& out) {
        const auto* node = find(key);
        if (node == nullptr || error_) return;
        const auto* v = node->as_boolean();
        if (v == nullptr) return type_error(*node, key, "a boolean");
        out = v->get();
    }

    void text(std::string_view key, std::string& out) {
        const auto* node = find(key);
        if (node == nullptr || error_) return;
        const auto* v = node->as_string();
        if (v == nullptr) return type_error(*node, key, "a string");
        out = v->get();
    }

    void texts(std::string_view key, std::vector<std::string>& out) {
        const auto* node = find(key);
        if (node == nullptr || error_) return;
        const auto* arr = node->as_array();
        if (arr == nullptr) return type_error(*node, key, "a sequence");
        std::vector<std::string> values;
        for (const auto& item : *arr) {
            const auto* s = item.as_string();
            if (s == nullptr) return type_error(item, key, "a string");
            values.push_back(s->get());
        }
        out = std::move(values);
    }

    std::optional<std::string> error() const { return error_; }

private:
    const toml::node* find(std::string_view key) const { return table_ == nullptr ? nullptr : table_->get(key); }

    void type_error(const toml::node& node, std::string_view key, std::string_view expected) {
        error_ = fmt::format("invalid type: {}, expected {} {}", type_name(node), expected, where(node, section_, key));
    }

    const toml::table* table_;
    std::string_view section_;
    std::optional<std::string> error_;
};

// A present section must be a table; an absent one is all defaults.
std::expected<const toml::table*, std::string> section(const toml::table& root, std::string_view name) {
    const auto* node = root.get(name);
    if (node == nullptr) return nullptr;
    if (const auto* t = node->as_table()) return t;
    return std::unexpected(fmt::format("invalid type: {}, expected a table {}", type_name(*node), where(*node, name, "")));
}

}  // namespace

std::expected<KillswitchConfig, std::string> KillswitchConfig::parse(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
    }

    KillswitchConfig cfg;
    std::optional<std::string> err;
    auto read = [&](std::string_view name, auto&& fill) {
        if (err) return;
        auto sec = section(root, name);
        if (!sec) {
            err = sec.error();
            return;
        }
        SectionReader r(*sec, name);
        fill(r);
        err = r.error();
    };

    read("triggers", [&](SectionReader& r) {
        auto& s = cfg.triggers;
        r.unsigned_int("max_replies_per_minute", s.max_replies_per_minute);
        r.unsigned_int("max_consecutive_errors", s.max_consecutive_errors);
        r.floating("error_rate_threshold", s.error_rate_threshold);
        r.floating("cost_limit_usd", s.cost_limit_usd);
    });
    read("circuit_breaker", [&](SectionReader& r) {
        auto& s = cfg.circuit_breaker;
        r.unsigned_int("frequency_window_secs", s.frequency_window_secs);
        r.unsigned_int("frequency_max_replies", s.frequency_max_replies);
        r.floating("similarity_threshold", s.similarity_threshold);
        r.floating("token_explosion_multiplier", s.token_explosion_multiplier);
        r.unsigned_int("cooldown_secs", s.cooldown_secs);
        r.unsigned_int("half_open_allow_count", s.half_open_allow_count);
    });
    read("failsafe", [&](SectionReader& r) {
        auto& s = cfg.failsafe;
        r.unsigned_int("l1_auto_recover_secs", s.l1_auto_recover_secs);
        r.unsigned_int("l2_auto_recover_secs", s.l2_auto_recover_secs);
        r.unsigned_int("l3_auto_recover_secs", s.l3_auto_recover_secs);
        r.text("default_restricted_reply", s.default_restricted_reply);
        r.text("default_halted_reply", s.default_halted_reply);
    });
    read("safety_words", [&](SectionReader& r) {
        auto& s = cfg.safety_words;
        r.texts("stop", s.stop);
        r.texts("stop_all", s.stop_all);
        r.texts("resume", s.resume);
        r.texts("status", s.status);
    });
    read("defensive_prompt", [&](SectionReader& r) {
        r.boolean("enabled", cfg.defensive_prompt.enabled);
        r.texts("languages", cfg.defensive_prompt.languages);
    });
    read("audit", [&](SectionReader& r) {
        r.boolean("enabled", cfg.audit.enabled);
        r.text("path", cfg.audit.path);
    });
    if (err) return std::unexpected(*err);
    return cfg;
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
    return std::move(*cfg);
}

std::expected<void, std::string> KillswitchConfig::validate() const {
    std::vector<std::string_view> problems;
    // Written as negated ranges so that NaN fails too.
    if (!(triggers.error_rate_threshold >= 0.0 && triggers.error_rate_threshold <= 1.0)) {
        problems.push_back("error_rate_threshold must be 0.0–1.0");
    }
    if (!(circuit_breaker.similarity_threshold >= 0.0 && circuit_breaker.similarity_threshold <= 1.0)) {
        problems.push_back("similarity_threshold must be 0.0–1.0");
    }
    if (!(circuit_breaker.token_explosion_multiplier >= 1.0)) problems.push_back("token_explosion_multiplier must be >= 1.0");
    if (safety_words.stop.empty()) problems.push_back("safety_words.stop should have at least one entry");
    if (problems.empty()) return {};
    std::string joined;
    for (auto p : problems) {
        if (!joined.empty()) joined += "; ";
        joined += p;
    }
    return std::unexpected(joined);
}

}  // namespace vellomar::security
