// Redaction rules: what a rule looks for, the category its tokens carry, who may see an original
// again (RestoreScope, checked against a Caller), and the compiled Rule the engine runs. Read by
// the settings and profile readers, compiled by the rule engine, stored with every vault row.
#pragma once

#include "redaction/error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellomar::core {
class Regex;
}

namespace vellomar::redaction {

// The parts with the separator between them ("a,b"): scope lists in wire texts and labels.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

// The scope that lets every caller through, whatever a rule's own scope says.
inline constexpr std::string_view REDACTION_ADMIN_SCOPE = "RedactionAdmin";

struct Caller {
    std::string agent_id;  // who asks, as shown in audit records
    std::vector<std::string> scopes;
    bool is_owner = false;
};

struct RestoreScope {
    enum class Kind : std::uint8_t { Owner, AnyScope, AllScopes };
    Kind kind = Kind::Owner;
    std::string scope;                // AnyScope
    std::vector<std::string> scopes;  // AllScopes

    static RestoreScope owner() { return {}; }
    static RestoreScope any_scope(std::string s) { return {Kind::AnyScope, std::move(s), {}}; }
    static RestoreScope all_scopes(std::vector<std::string> s) { return {Kind::AllScopes, {}, std::move(s)}; }

    bool allows(const Caller& caller) const;
    // "owner", "any:<scope>", "all:<a>,<b>": the form audit records carry.
    std::string wire() const;
    // The vault's column: {"kind":"owner"}, {"kind":"any_scope","scope":..}, {"kind":"all_scopes","scopes":[..]}.
    std::string to_json() const;
    static std::expected<RestoreScope, RedactionError> from_json(std::string_view text);

    friend bool operator==(const RestoreScope&, const RestoreScope&) = default;
};

struct RegexKind {
    std::string pattern;
};
struct IdentityKind {
    std::string source;
};
struct KeywordKind {
    std::vector<std::string> values;
    bool case_sensitive = true;
};
struct JsonPathKind {
    std::vector<std::string> paths;
    std::optional<std::string> match_tool;
};
using RuleKind = std::variant<RegexKind, IdentityKind, KeywordKind, JsonPathKind>;

// "Regex", "Identity", "Keyword", "JsonPath": the kind as named in messages and logs.
std::string_view kind_name(const RuleKind& kind);

// One rule as configured in [redaction.rules.<id>] or a profile's [rules.<id>].
struct RuleSpec {
    std::string id;
    std::string category;
    RestoreScope restore_scope;
    std::int32_t priority = 50;
    bool cross_session_stable = false;
    bool apply_to_system_prompt = false;
    RuleKind kind;
};

// One hit: byte offsets into the text, end exclusive.
struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string value;
};

// A compiled rule: immutable, shared, usable from any number of threads at once.
class Rule {
public:
    virtual ~Rule() = default;
    virtual const std::string& id() const = 0;
    virtual const std::string& category() const = 0;
    virtual const RestoreScope& restore_scope() const = 0;
    virtual std::int32_t priority() const = 0;
    virtual bool cross_session_stable() const = 0;
    virtual bool apply_to_system_prompt() const = 0;
    // Every match in text order, none overlapping. An empty hit right where the previous hit
    // ended is not reported. A text that drives the matcher past its limits is an error: the
    // rest of the text was not looked at, so nothing of it may leave unmasked.
    virtual std::expected<std::vector<Match>, RedactionError> match_text(std::string_view text) const = 0;
};

inline constexpr std::size_t MAX_PATTERN_BYTES = 4096;

class RegexRule final : public Rule {
public:
    // Configured patterns go through the restricted compiler: look-around and back-references are
    // refused with the rule's compilation error.
    static std::expected<std::shared_ptr<RegexRule>, RedactionError> compile(RuleSpec spec);

    RegexRule(RuleSpec spec, std::unique_ptr<core::Regex> compiled);
    ~RegexRule() override;

    const std::string& id() const override { return spec_.id; }
    const std::string& category() const override { return spec_.category; }
    const RestoreScope& restore_scope() const override { return spec_.restore_scope; }
    std::int32_t priority() const override { return spec_.priority; }
    bool cross_session_stable() const override { return spec_.cross_session_stable; }
    bool apply_to_system_prompt() const override { return spec_.apply_to_system_prompt; }
    std::expected<std::vector<Match>, RedactionError> match_text(std::string_view text) const override;

    const RuleSpec& spec() const { return spec_; }

private:
    RuleSpec spec_;
    std::unique_ptr<core::Regex> compiled_;
};

}  // namespace vellomar::redaction
